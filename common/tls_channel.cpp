#include "common/tls_channel.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "common/base64.h"
#include "common/live_conf.h"
#include "common/log4c.h"
#include "platform/socket.h"

namespace {

std::mutex contextLock;
std::optional<std::string> caFileSetting;  // guarded by contextLock
SSL_CTX* sharedContext = nullptr;          // guarded by contextLock; freed at exit
// The last session of each server ("host:port"), offered again on the next connection:
// a download opens a connection per block, and a resumed session skips the costly part
// of the handshake. Only a server that holds the session's secret can resume it, and
// the session was verified under the trust in force, so nothing goes unchecked. Guarded
// by contextLock; each entry owns one reference.
std::map<std::string, SSL_SESSION*> sessions;

void DropSessionsLocked() {
  for (auto& entry : sessions) SSL_SESSION_free(entry.second);
  sessions.clear();
}

// OpenSSL's own clean-up at exit runs before this file's objects are destroyed: the
// sessions and the context are freed there, while the library can still free them.
void FreeAllAtExit() {
  std::lock_guard<std::mutex> lock(contextLock);
  DropSessionsLocked();
  if (sharedContext != nullptr) SSL_CTX_free(sharedContext);
  sharedContext = nullptr;
}

// A new session from a server (during the handshake, or after it with TLS 1.3).
int RememberSession(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
  if (key == nullptr) return 0;
  std::lock_guard<std::mutex> lock(contextLock);
  SSL_SESSION*& slot = sessions[*key];
  if (slot != nullptr) SSL_SESSION_free(slot);
  slot = session;
  return 1;  // the reference is kept
}

// A socket BIO whose sends never raise SIGPIPE (the system's socket BIO would end
// the process when a server goes away mid-send).
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  long sent;
  do {
    sent = platform::SendSome(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(size));
  } while (sent < 0 && errno == EINTR);
  return static_cast<int>(sent);
}

int BioRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  return static_cast<int>(
      platform::Receive(BIO_get_fd(bio, nullptr), buffer, static_cast<size_t>(size)));
}

long BioControl(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      BIO_set_data(bio, nullptr);
      BIO_set_init(bio, 1);
      BIO_set_shutdown(bio, BIO_NOCLOSE);
      // The descriptor is kept in the BIO's number.
      return BIO_meth_get_ctrl(BIO_s_socket())(bio, command, number, pointer);
    case BIO_C_GET_FD:
      return BIO_meth_get_ctrl(BIO_s_socket())(bio, command, number, pointer);
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* NoSignalSocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "updater socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioControl);
    BIO_meth_set_create(m, BIO_meth_get_create(BIO_s_socket()));
    BIO_meth_set_destroy(m, [](BIO*) { return 1; });
    return m;
  }();
  return method;
}

std::string OpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof(line));
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

// What one read of the socket may bring into the channel at most.
constexpr size_t kReadBufferBytes = 64 * 1024;

// Made once with the CA setting in force; the caller holds contextLock.
SSL_CTX* ContextLocked() {
  if (sharedContext != nullptr) return sharedContext;
  if (!caFileSetting) caFileSetting = CLiveConf().TlsCaFile();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return nullptr;
  static const bool freedAtExit = OPENSSL_atexit(FreeAllAtExit) == 1;
  (void)freedAtExit;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Each receive takes whatever records have arrived in one read (up to the buffer),
  // not a record header and then its body in two: a download is mostly receives.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, kReadBufferBytes);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // A server that closes without a closing alert ends the body as a close would;
  // the HTTP framing and the package checks find a cut.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, RememberSession);
  const bool loaded = caFileSetting->empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                             : SSL_CTX_load_verify_locations(
                                                   context, caFileSetting->c_str(), nullptr) == 1;
  if (!loaded) {
    // Nothing is trusted then: every handshake fails with the reason in the log.
    LogEvent("[ERROR]: Load trusted certificates from '%s' failed: %s.",
             caFileSetting->empty() ? "the system store" : caFileSetting->c_str(),
             OpenSslErrors().c_str());
  }
  sharedContext = context;
  return sharedContext;
}

bool IsIpLiteral(const std::string& host) {
  platform::Ipv4Address v4 = 0;
  return platform::ParseIpv4(host, v4) || host.find(':') != std::string::npos;
}

}  // namespace

std::string ProxyTunnelRequest(const std::string& target, bool withCredentials,
                               const std::string& user, const std::string& password) {
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (withCredentials)
    request += "Proxy-Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
  return request + "\r\n";
}

void SetTlsCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(contextLock);
  caFileSetting = path;
  if (sharedContext != nullptr) SSL_CTX_free(sharedContext);
  sharedContext = nullptr;
  // A session verified under the trust before must not skip the check under this one.
  DropSessionsLocked();
}

std::string TlsCaFile() {
  std::lock_guard<std::mutex> lock(contextLock);
  if (!caFileSetting) caFileSetting = CLiveConf().TlsCaFile();
  return *caFileSetting;
}

CTlsChannel::CTlsChannel() = default;

CTlsChannel::~CTlsChannel() {
  if (ssl_ == nullptr) return;
  // A connection freed without a shutdown makes its session unusable for resumption.
  // The shutdown is quiet: nothing more is written to a connection that is given up,
  // often in the middle of a body.
  SSL_set_quiet_shutdown(ssl_, 1);
  SSL_shutdown(ssl_);
  SSL_free(ssl_);
}

bool CTlsChannel::Start(int socket, const std::string& host, int port, std::string& why) {
  ERR_clear_error();
  sessionKey_ = host + ":" + std::to_string(port);
  {
    std::lock_guard<std::mutex> lock(contextLock);
    SSL_CTX* context = ContextLocked();
    if (context == nullptr) {
      why = "TLS could not be set up: " + OpenSslErrors();
      return false;
    }
    ssl_ = SSL_new(context);  // holds its own reference to the context
    auto known = sessions.find(sessionKey_);
    if (ssl_ != nullptr && known != sessions.end()) {
      // Each connection resumes from a copy of its own: connections to one server run
      // on several threads, and with TLS 1.3 each one replaces its session when a
      // ticket comes after the handshake, reading the session it started from while
      // another thread may be doing the same. The copy is made under the lock that
      // guards the cache.
      SSL_SESSION* copy = SSL_SESSION_dup(known->second);
      if (copy != nullptr) {
        SSL_set_session(ssl_, copy);
        SSL_SESSION_free(copy);  // the connection holds its own reference
      }
    }
  }
  if (ssl_ == nullptr) {
    why = "TLS could not be set up: " + OpenSslErrors();
    return false;
  }
  SSL_set_app_data(ssl_, &sessionKey_);
  BIO* bio = BIO_new(NoSignalSocketMethod());
  if (bio == nullptr) {
    why = "TLS could not be set up: " + OpenSslErrors();
    return false;
  }
  BIO_set_fd(bio, socket, BIO_NOCLOSE);
  // TLS writes the end of its handshake and the first request as separate records; a
  // second small write that waits for the peer's delayed acknowledgement costs tens of
  // milliseconds on every connection.
  platform::SetNoDelay(socket);
  SSL_set_bio(ssl_, bio, bio);

  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  const std::string name = bracketed ? host.substr(1, host.size() - 2) : host;
  if (IsIpLiteral(name)) {
    // An address is checked against the certificate's IP entries; SNI carries names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    SSL_set1_host(ssl_, name.c_str());
  }
  const int result = SSL_connect(ssl_);
  if (result == 1) return true;
  const long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    why = std::string("certificate verify failed (") + X509_verify_cert_error_string(verify) + ")";
  } else {
    const int error = SSL_get_error(ssl_, result);
    const std::string detail = OpenSslErrors();
    if (error == SSL_ERROR_SYSCALL) {
      why = errno == EAGAIN || errno == EWOULDBLOCK
                ? std::string("the server did not complete the handshake in time")
                : "the connection failed during the handshake (error code " +
                      std::to_string(errno) + ")";
    } else {
      why = "handshake failed: " + (detail.empty() ? "error " + std::to_string(error) : detail);
    }
  }
  return false;
}

bool CTlsChannel::SendAll(const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    size_t sent = 0;
    if (SSL_write_ex(ssl_, next, size, &sent) != 1) {
      ERR_clear_error();
      return false;
    }
    next += sent;
    size -= sent;
  }
  return true;
}

long CTlsChannel::Receive(void* buffer, size_t size) {
  if (size == 0) return 0;
  size_t received = 0;
  if (SSL_read_ex(ssl_, buffer, size, &received) == 1) return static_cast<long>(received);
  const int error = SSL_get_error(ssl_, 0);
  ERR_clear_error();
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  if (error == SSL_ERROR_SYSCALL && errno == 0) return 0;
  if (error != SSL_ERROR_SYSCALL) errno = EPROTO;
  return -1;
}

bool CTlsChannel::HasBuffered() const {
  return ssl_ != nullptr && SSL_pending(ssl_) > 0;
}

bool CTlsChannel::HasUnread() const {
  return ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
}

std::string CTlsChannel::Description() const {
  if (ssl_ == nullptr) return {};
  return std::string(SSL_get_version(ssl_)) + " " +
         SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)) +
         (SSL_session_reused(ssl_) == 1 ? " resumed" : "");
}

void ReleaseTlsThreadState() {
  OPENSSL_thread_stop();
}
