// An IPrompt for tests: answers from scripts (the safe default once a script runs
// out) and records what it was asked. Safe to call from several threads.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/prompt.h"

namespace kttest {

class ScriptedPrompt : public IPrompt {
 public:
  struct Question {
    std::string text;
    std::string caption;
    PromptButtons buttons;
    PromptIcon icon;
    std::vector<PromptLink> links;  // the links of a link message box
  };
  std::deque<PromptAnswer> answers;
  std::vector<Question> questions;
  // Answers of the proxy credential dialog in order; nothing: cancelled.
  std::deque<std::optional<ProxyCredentials>> credentials;
  std::vector<std::string> proxyMessages;
  // Runs inside the credential dialog before it answers (to hold it open).
  std::function<void()> whileAskingCredentials;

  PromptAnswer ShowMessage(const std::string& text, const std::string& caption,
                           PromptButtons buttons, PromptIcon icon) override {
    return Record({text, caption, buttons, icon, {}});
  }
  PromptAnswer ShowLinkMessage(const std::string& text, const std::string& caption,
                               const std::vector<PromptLink>& links, PromptButtons buttons,
                               PromptIcon icon) override {
    return Record({text, caption, buttons, icon, links});
  }
  bool AskProxyCredentials(const std::string& message, ProxyCredentials& given) override {
    std::function<void()> hold;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      proxyMessages.push_back(message);
      hold = whileAskingCredentials;
    }
    if (hold) hold();
    std::lock_guard<std::mutex> lock(mutex_);
    if (credentials.empty() || !credentials.front()) {
      if (!credentials.empty()) credentials.pop_front();
      return false;
    }
    given = *credentials.front();
    credentials.pop_front();
    return true;
  }
  bool AskAccount(std::string&, std::string&) override { return false; }

  size_t ProxyAsks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxyMessages.size();
  }

 private:
  PromptAnswer Record(Question question) {
    std::lock_guard<std::mutex> lock(mutex_);
    const PromptButtons buttons = question.buttons;
    questions.push_back(std::move(question));
    if (answers.empty()) return SafeDefaultAnswer(buttons);
    PromptAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }

  std::mutex mutex_;
};

// Installs a prompt for the lifetime of the object.
class PromptInstall {
 public:
  explicit PromptInstall(IPrompt& prompt) { PromptSlot::Set(&prompt); }
  ~PromptInstall() { PromptSlot::Set(nullptr); }
  PromptInstall(const PromptInstall&) = delete;
  PromptInstall& operator=(const PromptInstall&) = delete;
};

}  // namespace kttest
