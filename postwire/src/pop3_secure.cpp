// The extended POP3 open: TLS from the first byte or after STLS, CAPA, and
// the login by the strongest method both sides have. One method is tried: a
// refusal is the answer, not a reason to try a weaker one.
#include <string>
#include <string_view>

#include "crypto.h"
#include "pop3.h"
#include "sasl.h"
#include "status.h"
#include "text.h"

namespace postwire {
namespace {

// The line of the listing whose first word is `name`, without CR LF; nothing
// when there is none.
std::optional<std::string_view> CapabilityLine(std::string_view listing, std::string_view name) {
  // The result is a view into `listing`, so it lasts only as long as that text. A last line
  // without CR LF still counts: `end` is then npos, the line takes all that is left, and the loop
  // ends.
  while (!listing.empty()) {
    const std::size_t end = listing.find("\r\n");
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 2);
    // The whole first word has to match, so "USERS" does not pass for "USER"; a line without a
    // blank is one word.
    if (EqualsIgnoringCase(line.substr(0, line.find(' ')), name)) return line;
  }
  return std::nullopt;
}

// Returns a copy because callers pass replyLine_, which the next reply overwrites.
std::string WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// False means the connection is lost, not that CAPA was refused. A refusal leaves an empty listing
// and capaAnswered_ false, which LoginBy takes as an offer of USER. The session must be in
// kStateReady, or CollectLines refuses to read the listing.
bool Pop3Session::Capa() {
  capabilities_.clear();
  const int cls = SendCommand("CAPA\r\n");
  if (cls == kPositiveClass) {
    Awaiting("the rest of the capabilities");
    if (CollectLines() < 0) return false;  // reported; the connection is gone
    capabilities_ = std::move(results_);
    // A moved-from string has no defined content, and CollectLines appends to what results_ holds.
    results_.clear();
    capaAnswered_ = true;
    return true;
  }
  capaAnswered_ = false;
  return connected_;
}

bool Pop3Session::HasCapability(std::string_view name) const {
  return CapabilityLine(capabilities_, name).has_value();
}

// The order is fixed: greeting, CAPA, STLS where asked for, CAPA again, login. Each step relies on
// the reply or listing of the one before.
int Pop3Session::OpenSecure(const char* host, std::string_view user, std::string_view password,
                            const Options& options) {
  if (!ConnectSecure(Protocol::kPop3, host, options)) return -1;
  auto fail = [this](auto report) {
    report();
    Close();
    return -1;
  };
  Awaiting("the greeting");
  if (ReadReply() != kPositiveClass) return fail([] { FormatStatus<kNoGreeting>(); });
  // Copied now because the reply to CAPA replaces replyLine_. Empty means APOP is not on offer.
  std::string timestamp(sasl::ApopTimestamp(replyLine_).value_or(std::string_view()));
  state_ = kStateReady;  // for the commands of the login
  auto gone = [this] {
    Close();
    return -1;
  };
  if (!Capa()) return gone();
  if (security_ == Security::kStartTls) {
    // A server that refused CAPA has an empty listing and ends here too: with starttls there is no
    // way on to a login in clear.
    if (!HasCapability("STLS")) return fail([this] { FormatStatus<kNoStartTls>(tlsSettings_.host.c_str()); });
    if (SendCommand("STLS\r\n") != kPositiveClass) {
      return fail([this] { FormatStatus<kReplyRefused>(replyText_.c_str()); });
    }
    if (!StartTlsNow()) return -1;
    state_ = kStateReady;
    // What the server said in clear is forgotten, the greeting's APOP
    // timestamp with it; the capabilities are asked again over TLS.
    timestamp.clear();
    // Capa empties the old listing first, so even a refusal here leaves nothing that was announced
    // before TLS.
    if (!Capa()) return gone();
  }
  // LoginBy reports but does not close on its refusals, so the close is done here.
  if (LoginBy(user, password, timestamp) != 0) {
    Close();
    return -1;
  }
  return 0;
}

int Pop3Session::LoginBy(std::string_view user, std::string_view password, std::string_view timestamp) {
  // "SASL PLAIN LOGIN" gives " PLAIN LOGIN". Without such a line the default "SASL" gives an empty
  // list; a match has four letters before its first blank, so substr(4) cannot throw.
  const std::string sasl(CapabilityLine(capabilities_, "SASL").value_or("SASL").substr(4));
  const bool clearAllowed = stream_->encrypted() || allowPlaintext_;
  // USER is offered when CAPA says so, or when there is no CAPA at all (a
  // server older than CAPA has USER and PASS only).
  const bool userOffered = HasCapability("USER") || !capaAnswered_;
  AuthMethod method = auth_;
  bool heldBack = false;  // a method offered but not allowed over plain TCP
  // SCRAM and APOP send only proofs derived from the password, so they need no clearAllowed. After
  // STLS the timestamp is empty, which rules APOP out.
  if (method == AuthMethod::kAuto) {
    if (ListsWord(sasl, "SCRAM-SHA-256")) {
      method = AuthMethod::kScramSha256;
    } else if (ListsWord(sasl, "PLAIN") && clearAllowed) {
      method = AuthMethod::kPlain;
    } else if (!timestamp.empty()) {
      method = AuthMethod::kApop;
    } else if (userOffered && clearAllowed) {
      method = AuthMethod::kUser;
    } else {
      // PLAIN or USER on offer at this point means clearAllowed was false, as one of them would
      // have been chosen otherwise.
      heldBack = ListsWord(sasl, "PLAIN") || userOffered;
    }
  } else {
    // The last arm stands for kUser, the one method left once kAuto is excluded.
    const bool offered = method == AuthMethod::kScramSha256   ? ListsWord(sasl, "SCRAM-SHA-256")
                         : method == AuthMethod::kPlain       ? ListsWord(sasl, "PLAIN")
                         : method == AuthMethod::kLogin       ? ListsWord(sasl, "LOGIN")
                         : method == AuthMethod::kCramMd5     ? ListsWord(sasl, "CRAM-MD5")
                         : method == AuthMethod::kXoauth2     ? ListsWord(sasl, "XOAUTH2")
                         : method == AuthMethod::kApop        ? !timestamp.empty()
                                                              : userOffered;
    const bool inClear = method == AuthMethod::kPlain || method == AuthMethod::kLogin ||
                         method == AuthMethod::kXoauth2 || method == AuthMethod::kUser;
    // From here kAuto means that no method is usable. A method named in the options is never
    // swapped for another.
    if (!offered) {
      method = AuthMethod::kAuto;
    } else if (inClear && !clearAllowed) {
      method = AuthMethod::kAuto;
      heldBack = true;
    }
  }
  if (method == AuthMethod::kAuto) {
    if (heldBack) {
      FormatStatus<kPasswordNotSent>();
    } else {
      // With " PLAIN" listed, USER offered and no timestamp, the report shows "PLAIN USER".
      std::string offered = sasl;
      if (!timestamp.empty()) offered += " APOP";
      if (userOffered) offered += " USER";
      while (!offered.empty() && offered.front() == ' ') offered.erase(0, 1);
      if (offered.empty()) offered = "none";
      FormatStatus<kNoCommonLogin>(offered.c_str());
    }
    return -1;
  }

  // One line of the exchange, shown as `shown` should it fail to go out.
  auto step = [this](std::string_view line, std::string_view shown) {
    crypto::SecretString command(line);
    command.Append("\r\n");
    return SendSecret(command.view(), shown);
  };
  // ReadReply classes a "+ " line as kUnusableReply, like "-ERR", so callers first rule out
  // kPositiveClass and then ask here. "+" alone is a challenge without text.
  auto isChallenge = [this] { return replyLine_.rfind("+ ", 0) == 0 || replyLine_ == "+\r\n"; };
  // "+ cj1hYmM=" and its CR LF decode to "r=abc".
  auto challenge = [this]() -> std::optional<std::string> {
    std::string_view text = replyLine_;
    text.remove_prefix(text.size() >= 2 ? 2 : text.size());
    return crypto::Base64Decode(WithoutLineEnd(text));
  };
  auto refused = [&](int cls) {
    if (cls == kNoReply || !connected_) {
      // With replyCode_ at -1 the status already set is kept.
      if (replyCode_ != -1) FormatStatus<kNoGreeting>();  // no answer
      return -1;
    }
    std::string line = WithoutLineEnd(replyLine_);
    // A server that repeats what it was sent must not show the password.
    if (!password.empty()) {
      // The search resumes behind the four stars; otherwise a password of "*" would match its own
      // mask forever.
      for (std::size_t at = line.find(password); at != std::string::npos; at = line.find(password, at + 4)) {
        line.replace(at, password.size(), "****");
      }
    }
    FormatStatus<kLoginRefused>(line.c_str());
    crypto::Cleanse(line);
    return -1;
  };
  auto unusable = [] {
    FormatStatus<kLoginRefused>("the user name or password holds a control character");
    return -1;
  };

  int cls = kNoReply;
  switch (method) {
    case AuthMethod::kUser: {
      std::string line = "USER " + std::string(user) + "\r\n";
      cls = SendCommand(line);
      // The password goes out only after the server has accepted the user name.
      if (cls == kPositiveClass) {
        crypto::SecretString pass("PASS ");
        pass.Append(password);
        cls = step(pass.view(), "PASS ****\r\n");
      }
      break;
    }
    case AuthMethod::kApop: {
      auto digest = sasl::ApopDigest(timestamp, password);
      // Nothing of the login has been sent yet when the credentials prove unusable.
      if (!digest) return unusable();
      crypto::SecretString line("APOP ");
      line.Append(user).Append(' ').Append(digest->view());
      cls = step(line.view(), "APOP ...\r\n");
      break;
    }
    case AuthMethod::kPlain: {
      auto response = sasl::PlainResponse(user, password);
      if (!response) return unusable();
      crypto::SecretString line("AUTH PLAIN ");
      line.Append(response->view());
      cls = step(line.view(), "AUTH PLAIN ...\r\n");
      break;
    }
    case AuthMethod::kLogin: {
      auto answers = sasl::LoginResponses(user, password);
      if (!answers) return unusable();
      cls = step("AUTH LOGIN", "AUTH LOGIN\r\n");
      // Each answer needs its own challenge. After "-ERR" both steps are skipped and the refusal
      // is reported below.
      if (cls != kPositiveClass && isChallenge()) cls = step(answers->user.view(), "AUTH LOGIN ...\r\n");
      if (cls != kPositiveClass && isChallenge()) cls = step(answers->password.view(), "AUTH LOGIN ...\r\n");
      break;
    }
    case AuthMethod::kCramMd5: {
      cls = step("AUTH CRAM-MD5", "AUTH CRAM-MD5\r\n");
      if (cls != kPositiveClass && isChallenge()) {
        // The challenge goes in as it came, in base64.
        std::string_view text = replyLine_;
        // isChallenge has established that at least two characters are there.
        text.remove_prefix(2);
        auto response = sasl::CramMd5Response(user, password, WithoutLineEnd(text));
        // "*" cancels a SASL exchange; the server's answer to it then becomes the result.
        cls = response ? step(response->view(), "AUTH CRAM-MD5 ...\r\n") : step("*", "*\r\n");
      }
      break;
    }
    case AuthMethod::kXoauth2: {
      auto response = sasl::Xoauth2Response(user, password);
      if (!response) return unusable();
      crypto::SecretString line("AUTH XOAUTH2 ");
      line.Append(response->view());
      cls = step(line.view(), "AUTH XOAUTH2 ...\r\n");
      // A challenge here carries the server's error details; the empty line lets it finish with
      // its final reply.
      if (cls != kPositiveClass && isChallenge()) cls = step("", "\r\n");
      break;
    }
    case AuthMethod::kScramSha256: {
      // One object serves the whole exchange, as the later messages build on the earlier ones.
      sasl::ScramSha256Client scram(user, password);
      const auto first = scram.FirstMessage();
      const auto encodedFirst = first ? crypto::Base64Encode(*first) : std::nullopt;
      if (!encodedFirst) return unusable();
      cls = step("AUTH SCRAM-SHA-256 " + *encodedFirst, "AUTH SCRAM-SHA-256 ...\r\n");
      if (cls != kPositiveClass && isChallenge()) {
        const auto serverFirst = challenge();
        auto final = serverFirst ? scram.FinalMessage(*serverFirst) : std::nullopt;
        const auto encodedFinal = final ? crypto::Base64EncodeSecret(final->view()) : std::nullopt;
        if (!encodedFinal) {
          cls = step("*", "*\r\n");
        } else {
          cls = step(encodedFinal->view(), "AUTH SCRAM-SHA-256 ...\r\n");
          if (cls != kPositiveClass && isChallenge()) {
            const auto serverFinal = challenge();
            // Returns directly instead of through `refused`, so the server's answer to the cancel
            // does not replace this report.
            if (!serverFinal || !scram.VerifyServerFinal(*serverFinal)) {
              step("*", "*\r\n");
              FormatStatus<kLoginRefused>("the server's signature is wrong");
              return -1;
            }
            // The signature holds; the empty line acknowledges it and the server's closing reply
            // decides.
            cls = step("", "\r\n");
          }
        }
      }
      break;
    }
    default:
      return -1;
  }
  // Only "+OK" is a login; a challenge left unanswered counts as a refusal.
  if (cls == kPositiveClass) return 0;
  return refused(cls);
}

}  // namespace postwire
