/*
 * Keeps a locked list of secrets, each in plain and in JSON-escaped form, and puts "***" in their
 * place in replies and log lines.
 */
#include "cmd/vesk-fullenv/redact.h"

#include <algorithm>

#include "client/utils/json_stream.h"

namespace vesk::fullenv::cmd {

namespace {

void ReplaceAll(std::string& text, const std::string& secret) {
  // The search goes on behind the three stars, so a secret that itself occurs in "***" cannot loop
  // forever.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}

}  // namespace

void Redactor::Add(const std::string& secret) {
  if (secret.empty()) return;
  std::string quoted;
  client::utils::AppendJSONString(quoted, secret);
  // Without the quotes around it, so that it also matches inside a longer string.
  std::string escaped = quoted.substr(1, quoted.size() - 2);
  std::lock_guard lk(mu_);
  for (const std::string& s : {secret, escaped}) {
    if (std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end()) secrets_.push_back(s);
  }
  // Longest first, so that a secret holding another is hidden whole.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Redactor::Apply(std::string text) const {
  std::lock_guard lk(mu_);
  for (const auto& s : secrets_) ReplaceAll(text, s);
  return text;
}

vesk::utils::Result<size_t> RedactingWriter::Write(std::string_view line) {
  auto n = out_->Write(redactor_->Apply(std::string(line)));
  if (!n.ok()) return n;
  // The caller's own length, since hiding changes how many bytes are written.
  return line.size();
}

}  // namespace vesk::fullenv::cmd
