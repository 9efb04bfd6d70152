// What tests of certificates and signatures need, made at test time with the tools a
// vendor uses (openssl, minisign) in a temporary folder: a test CA with server
// certificates good and bad, and a minisign key pair that signs files. Make it once
// per test program (SharedTrustKit): key generation is the slow part.
#pragma once

#include <string>

namespace kttest {

class TrustKit {
 public:
  // Makes everything in `folder` (created when missing).
  explicit TrustKit(std::string folder);

  // False when openssl or minisign failed; the tools' output is in the folder.
  bool Ready() const { return ready_; }
  const std::string& Folder() const { return folder_; }

  // The test CA, which an updater is told to trust.
  std::string CaFile() const { return folder_ + "ca.pem"; }
  // Certificate and key files of a server certificate: "good" (127.0.0.1 and
  // localhost, from the CA), "otherhost" (from the CA, another host name), "expired"
  // (from the CA, ended in 2020), "selfsigned".
  std::string Cert(const std::string& kind) const { return folder_ + kind + ".pem"; }
  std::string Key(const std::string& kind) const { return folder_ + kind + ".key"; }

  // The public key line of the signing key ("RW..."), as live.conf takes it.
  std::string PublicKey() const { return publicKey_; }
  // The public key line of a second key pair: another vendor's, or the next key of a
  // vendor that rotates.
  std::string OtherPublicKey() const { return otherPublicKey_; }
  enum class SigningKey { kVendor, kOther };
  // Signs `file` into `file`.minisig with the trusted comment, with the key of
  // PublicKey() (or of OtherPublicKey()); `legacy` writes the older form that signs the
  // bytes themselves. False when minisign failed.
  bool Sign(const std::string& file, const std::string& trustedComment, bool legacy = false,
            SigningKey key = SigningKey::kVendor) const;

 private:
  std::string folder_;
  bool ready_ = false;
  std::string publicKey_;
  std::string otherPublicKey_;
};

// One kit per test program, made on first use and removed at exit.
const TrustKit& SharedTrustKit();

}  // namespace kttest
