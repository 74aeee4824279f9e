// SMTP AUTH: the mechanism chosen from what the server offers, and the
// exchange. The secret goes out only in the lines of the exchange, is shown
// nowhere (a failed send names the mechanism, not the line) and is
// overwritten once sent.
#include <string>
#include <string_view>

#include "crypto.h"
#include "sasl.h"
#include "session.h"
#include "status.h"
#include "text.h"

namespace postwire {
namespace {

constexpr int kContinue = 3;  // 334: the server waits for the next line

const char* MechanismName(AuthMethod method) {
  switch (method) {
    case AuthMethod::kScramSha256: return "SCRAM-SHA-256";
    case AuthMethod::kPlain: return "PLAIN";
    case AuthMethod::kLogin: return "LOGIN";
    case AuthMethod::kCramMd5: return "CRAM-MD5";
    case AuthMethod::kXoauth2: return "XOAUTH2";
    default: return "";
  }
}

// Mechanisms that put the secret itself on the wire.
bool SendsSecretInClear(AuthMethod method) {
  return method == AuthMethod::kPlain || method == AuthMethod::kLogin || method == AuthMethod::kXoauth2;
}

// The mechanisms of the "AUTH ..." extension line ("AUTH=..." too), blank
// separated.
std::string OfferedMechanisms(std::string_view extensions) {
  std::string offered;
  while (!extensions.empty()) {
    const std::size_t end = extensions.find("\r\n");
    std::string_view line = extensions.substr(0, end);
    extensions = end == std::string_view::npos ? std::string_view() : extensions.substr(end + 2);
    if (line.size() > 5 && EqualsIgnoringCase(line.substr(0, 4), "AUTH") && (line[4] == ' ' || line[4] == '=')) {
      if (!offered.empty()) offered += ' ';
      offered.append(line.substr(5));
    }
  }
  return offered;
}

// The text after the code of the reply's last line, without CR LF.
std::string_view LastLine(std::string_view reply) {
  if (reply.size() >= 2 && reply.substr(reply.size() - 2) == "\r\n") reply.remove_suffix(2);
  const std::size_t at = reply.rfind("\r\n");
  return at == std::string_view::npos ? reply : reply.substr(at + 2);
}

}  // namespace

int SmtpSession::Login(std::string_view login, std::string_view secret, const char* mechanism) {
  if (!RequireConnection()) return -1;
  if (!RefuseLineBreak(login, "user name") || !RefuseLineBreak(secret, "password")) return -1;
  AuthMethod method = auth_;
  if (mechanism != nullptr && *mechanism != '\0' && !ParseAuthMethod(Protocol::kSmtp, mechanism, &method)) {
    FormatStatus<kBadOption>(mechanism);
    return -1;
  }
  const std::string offered = OfferedMechanisms(extensions_);
  if (method == AuthMethod::kAuto) {
    // The strongest the server offers; CRAM-MD5 only when asked for.
    for (AuthMethod candidate : {AuthMethod::kScramSha256, AuthMethod::kPlain, AuthMethod::kLogin}) {
      if (ListsWord(offered, MechanismName(candidate))) {
        method = candidate;
        break;
      }
    }
    if (method == AuthMethod::kAuto) {
      FormatStatus<kNoCommonLogin>(offered.empty() ? "none" : offered.c_str());
      return -1;
    }
  }
  if (SendsSecretInClear(method) && !stream_->encrypted() && !allowPlaintext_) {
    FormatStatus<kPasswordNotSent>();
    return -1;
  }
  const std::string name = MechanismName(method);
  const std::string shown = "AUTH " + name + " ...\r\n";
  std::size_t from = replyText_.size();
  // One step of the exchange: the line, and the reply's class.
  auto step = [&](std::string_view line) {
    from = replyText_.size();
    crypto::SecretString command(line);
    command.Append("\r\n");
    return SendSecret(command.view(), shown);
  };
  auto challenge = [&]() -> std::string_view {
    std::string_view text = LastLine(std::string_view(replyText_).substr(from));
    return text.size() > 4 ? text.substr(4) : std::string_view();
  };
  auto refused = [&](int cls) {
    if (cls == kNoReply) {
      // A send that failed, or no connection, has been reported; no answer
      // is told as the other commands tell it.
      if (replyCode_ != -1) FormatStatus<kReplyRefused>(replyText_.c_str());
    } else {
      const std::string line(LastLine(std::string_view(replyText_).substr(from)));
      FormatStatus<kLoginRefused>(line.c_str());
    }
    return -1;
  };
  auto unusable = [] {
    FormatStatus<kLoginRefused>("the user name or secret holds a control character");
    return -1;
  };
  auto decoded = [&]() -> std::optional<std::string> { return crypto::Base64Decode(challenge()); };

  int cls = kNoReply;
  switch (method) {
    case AuthMethod::kPlain: {
      auto response = sasl::PlainResponse(login, secret);
      if (!response) return unusable();
      crypto::SecretString line("AUTH PLAIN ");
      line.Append(response->view());
      cls = step(line.view());
      break;
    }
    case AuthMethod::kXoauth2: {
      auto response = sasl::Xoauth2Response(login, secret);
      if (!response) return unusable();
      crypto::SecretString line("AUTH XOAUTH2 ");
      line.Append(response->view());
      cls = step(line.view());
      // A refusal comes as a challenge with the error; an empty line ends it.
      if (cls == kContinue) cls = step("");
      break;
    }
    case AuthMethod::kLogin: {
      auto answers = sasl::LoginResponses(login, secret);
      if (!answers) return unusable();
      cls = step("AUTH LOGIN");
      if (cls == kContinue) cls = step(answers->user.view());
      if (cls == kContinue) cls = step(answers->password.view());
      break;
    }
    case AuthMethod::kCramMd5: {
      cls = step("AUTH CRAM-MD5");
      if (cls == kContinue) {
        // The challenge goes in as it came, in base64.
        auto response = sasl::CramMd5Response(login, secret, challenge());
        cls = response ? step(response->view()) : step("*");
      }
      break;
    }
    case AuthMethod::kScramSha256: {
      sasl::ScramSha256Client scram(login, secret);
      const auto first = scram.FirstMessage();
      const auto encodedFirst = first ? crypto::Base64Encode(*first) : std::nullopt;
      if (!encodedFirst) return unusable();
      cls = step("AUTH SCRAM-SHA-256 " + *encodedFirst);
      if (cls == kContinue) {
        const auto serverFirst = decoded();
        auto final = serverFirst ? scram.FinalMessage(*serverFirst) : std::nullopt;
        if (!final) {
          cls = step("*");  // abandons the exchange
        } else {
          const auto encodedFinal = crypto::Base64EncodeSecret(final->view());
          cls = encodedFinal ? step(encodedFinal->view()) : step("*");
          if (cls == kContinue) {
            // The server proves it holds the password's keys too.
            const auto serverFinal = decoded();
            if (!serverFinal || !scram.VerifyServerFinal(*serverFinal)) {
              step("*");
              FormatStatus<kLoginRefused>("the server's signature is wrong");
              return -1;
            }
            cls = step("");
          }
        }
      }
      break;
    }
    default:
      FormatStatus<kBadOption>(mechanism != nullptr ? mechanism : "");
      return -1;
  }
  if (cls == kPositiveClass) return 0;
  return refused(cls);
}

}  // namespace postwire
