// account password <identifier> [--reset]: the password typed twice on the
// terminal, never echoed.
#include <CLI/CLI.hpp>

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/account.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

// The prompt, then one line from the terminal on standard input with echo
// off, then the line break that the silent read swallowed. Echo goes off
// before the prompt shows, so nothing typed after it is echoed, and the
// settings change at once (TCSANOW) so that nothing typed ahead is lost;
// the terminal gets its settings back whatever happens.
utils::Result<std::string> readPassword(const char* prompt) {
  termios old{};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return utils::Error::New(std::strerror(errno));
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return utils::Error::New(std::strerror(errno));
  std::cout << prompt << std::flush;
  std::string line;
  utils::Error err;
  for (;;) {
    char ch;
    ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = utils::Error::New(std::strerror(errno));
      break;
    }
    if (n == 0) {
      if (line.empty()) err = utils::Error::New("EOF");
      break;
    }
    if (ch == '\n') break;
    line += ch;
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::cout << "\n" << std::flush;
  if (err) return err;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string mustReadPassword(const char* prompt) {
  auto pw = readPassword(prompt);
  if (!pw.ok()) {
    Logger().Error().Msgf("Failed to read password: {}", pw.error().message());
    Exit(1);
  }
  return std::move(pw).value();
}

int doAccountPassword(config::Command& cmd, const std::vector<std::string>& args) {
  NeedArgs(cmd, args, 1);
  const auto& log = Logger();
  const bool reset = cmd.FlagBool("reset");
  auto c = MustGetConnectedClient();
  vesk::Account account = MustFindAccount(*c, args[0]);
  std::string password;
  if (!reset) {
    if (::isatty(STDIN_FILENO) == 0) {
      log.Error().Msg("Cannot read password from non-terminal");
      return 1;
    }
    if (::isatty(STDOUT_FILENO) == 0) {
      log.Error().Msg("Cannot read password if stdin is a terminal and stdout is not");
      return 1;
    }
    password = mustReadPassword("New password: ");
    std::string again = mustReadPassword("Confirm password: ");
    if (password != again) {
      log.Error().Msg("Passwords mismatched. Please try again");
      return 1;
    }
    // The daemon takes an empty password as its removal.
    if (password.empty()) {
      log.Error().Msg("Failed: empty password; --reset removes the password");
      return 1;
    }
  }
  control::AccountPasswordSetRequest req;
  req.set_accountid(account.id());
  req.set_password(password);
  if (utils::Error err = MustAccountStub(*c)->Account->PasswordSet(req)) {
    log.Error().Msgf("Failed: {}", err.message());
    return 1;
  }
  if (reset) {
    log.Info().Msgf("Reset {} password.", account.name());
  } else {
    log.Info().Msgf("Updated {} password.", account.name());
  }
  return 0;
}

void BuildAccountPassword(config::Command& account) {
  auto& pw = account.AddCommand("password <identifier>", "Set/change the password of an account");
  pw.AcceptArgs();
  pw.app().add_flag("--reset")->description("Reset the account password");
  pw.SetAction(doAccountPassword);
}
VESKCTL_COMMANDS("account", "password", BuildAccountPassword);

}  // namespace
}  // namespace vesk::veskctl
