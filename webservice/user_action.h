// Reacting to a structured server message ("KTInfoTip::<code>&&<link>&&<title>&&<text>"):
// telling the user, letting the user retry, asking for the account again, or logging in
// again when the session expired. When many threads or several updater processes of
// one product meet the same message at once, one of them reacts and the others take
// its result over. The caller learns only whether to try its operation again.
//
// Lock order: "HANDLE_CONCURRENCY_KTEXCEPTION" (this process) before
// "HANDLE_CONCURRENCY_SESSION_EXPIRE_<productId>" (all processes); never the other way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/server_message.h"

// The shared record of the last session-expiry handling: five 32-bit words at the
// start of the shared block, in this order.
struct SessionHandleResult {
  uint32_t doneTick = 0;  // low 32 bits of the tick count when the handling ended
  uint32_t result = 0;    // 1: the login succeeded
  uint32_t threadId = 0;
  uint32_t processId = 0;  // 0: nobody handled it yet
  uint32_t reserved = 0;
};
static_assert(sizeof(SessionHandleResult) == 20, "other processes read 20 bytes");

class CUserAction {
 public:
  static constexpr const char* kMarker = "KTInfoTip";
  static constexpr const char* kNetworkErrorText = "无法连接网络，请检查网络连接！";
  static constexpr const char* kFormatErrorTitle = "格式错误,无\"&&\"分割符";
  static constexpr const char* kLinkFormatErrorText = "\"A=B\"格式错误,未找到等于号标识符！";
  static constexpr const char* kAccountLinkFormat = "username=%s&password=%s";
  // The parameter that carries the encrypted account in the targets of a link list.
  static constexpr const char* kAccountLinkParameter = "account";
  static constexpr const char* kRetransferParameter = "KTRetransfer2ServerHeader";
  static constexpr const char* kSessionLockFormat = "HANDLE_CONCURRENCY_SESSION_EXPIRE_%d";
  static constexpr const char* kSessionResultFormat = "%s_%d";
  static constexpr const char* kSessionResultName = "FM_SESSION_HANDLE_RESULT";
  static constexpr size_t kSessionResultSize = 40;

  // Parses `message`. `showNetworkError` decides whether code 1005 is shown.
  CUserAction(std::string message, bool showNetworkError);

  // Reacts to the message by `code`, showing `text` where the reaction shows one. True:
  // the caller should try its operation again. Runs the dialogs on the calling thread
  // through the prompt (which brings them to the GUI thread itself).
  bool Handle(int code, const std::string& text);
  // Handle(Code(), Text()), serialised over the threads of this process: a thread that
  // began waiting before the last handling ended takes that result over instead.
  bool HandleConcurrently(bool allowRetry);
  // Logs in again once for all updater processes of the product; a process that waited
  // while another handled it takes over that result and the new session cookie. True
  // when the (own or taken-over) login succeeded.
  bool SolveSessionExpired();

  // Whether the record tells of a handling that ended at or after the tick `start`.
  static bool HandledSince(const SessionHandleResult& record, uint32_t start);

  // The login used to renew the session (the web-service login by default).
  void SetLogin(std::function<bool()> login) { login_ = std::move(login); }

  bool IsTip() const { return isTip_; }
  int Code() const { return code_; }
  const std::string& Title() const { return title_; }
  // The caption of the boxes shown: the title, or the updater's name when there is none.
  std::string Caption() const;
  static constexpr const char* kDefaultCaption = "在线升级";
  const std::string& Text() const { return text_; }
  const std::string& Link() const { return link_; }
  const std::map<std::string, std::string>& Params() const { return params_; }
  // The link list, keyed "0", "1", ...; filled when the link message box is shown.
  const std::map<std::string, std::string>& Links() const { return links_; }
  const std::string& Message() const { return message_; }
  // After a true Handle: what to send back to the server with the next request.
  const std::string& RetransferHeader() const { return retransferHeader_; }

  // Reads the link list (entries joined by "&&", each "shown text==target") into
  // Links(); an entry without "==" is reported to the user and skipped.
  void ParseLinkList();

 private:
  bool React(int code, const std::string& text, bool& followUp);
  bool FollowUp();
  bool ShowPlainMessage(int code, const std::string& text);
  bool ShowLinkMessage(const std::string& text);
  bool AskAccountAgain();
  std::string Param(const std::string& name) const;

  bool isTip_ = false;
  int code_ = 0;
  std::string title_;
  std::string text_;
  std::string link_;
  std::map<std::string, std::string> params_;
  std::string linkList_;  // the raw part after "??"
  std::map<std::string, std::string> links_;
  bool allowRetry_ = true;
  std::string message_;
  bool showNetworkError_;
  std::string retransferHeader_;
  std::function<bool()> login_;
};

// The server-message handler of the updater: reacts through CUserAction.
class CUserActionHandler : public IServerMessageHandler {
 public:
  bool HandleConcurrently(const std::string& message, bool allowRetry,
                          std::string& retransferHeader) override;
  bool Handle(const std::string& message) override;
};
