// The cryptographic primitives against published vectors, and the client side
// of the login mechanisms against the examples of their RFCs. The same program
// runs on Linux (OpenSSL) and, built for Windows, under Wine (CNG, crypt32).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto.h"
#include "sasl.h"

using namespace postwire;
using crypto::AsBytes;
using crypto::LowerHex;

namespace {

// Checks the digest, HMAC, key derivation and base64 helpers first, then the login mechanisms
// whose answers depend on such values. Helpers and mechanisms report failure through a false or
// empty result, so refusals are tested the same way throughout. The SCRAM client is the one
// stateful part: FirstMessage, FinalMessage and VerifyServerFinal must be called in that order,
// and a failed step ends the exchange. Passing a fixed nonce makes its messages reproducible.
// Decoded turns a base64 answer back into bytes and records a failure if it does not decode.
std::string Decoded(std::string_view base64) {
  std::optional<std::string> bytes = crypto::Base64Decode(base64);
  EXPECT_TRUE(bytes.has_value()) << base64;
  return bytes.value_or("");
}

TEST(Crypto, DigestsAndHmacMatchPublishedVectors) {
  crypto::Sha256Digest sha;
  crypto::Md5Digest md5;
  // Both digest variables are reused below, so each call is asserted before its output is read;
  // after a failed call the variable could still hold an earlier digest.
  ASSERT_TRUE(crypto::Sha256("abc", sha));  // FIPS 180-2
  EXPECT_EQ(LowerHex(AsBytes(sha)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(crypto::Md5("abc", md5));  // RFC 1321
  EXPECT_EQ(LowerHex(AsBytes(md5)), "900150983cd24fb0d6963f7d28e17f72");

  // RFC 4231 test case 2 and RFC 2104's second example, then the empty key
  // (a CRAM-MD5 login with an empty secret): a key of no bytes is still a key.
  ASSERT_TRUE(crypto::HmacSha256("Jefe", "what do ya want for nothing?", sha));
  EXPECT_EQ(LowerHex(AsBytes(sha)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  ASSERT_TRUE(crypto::HmacMd5("Jefe", "what do ya want for nothing?", md5));
  EXPECT_EQ(LowerHex(AsBytes(md5)), "750c783e6ab0b503eaa86e310a5db738");
  ASSERT_TRUE(crypto::HmacSha256("", "", sha));
  EXPECT_EQ(LowerHex(AsBytes(sha)),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  ASSERT_TRUE(crypto::HmacMd5("", "", md5));
  EXPECT_EQ(LowerHex(AsBytes(md5)), "74e6f7298a9c2d168935f58c001bad88");
}

// The output is 32 bytes, one SHA-256 block, so a single PBKDF2 block is derived. One iteration is
// the plain first HMAC, two add the XOR with the next one, and 4096 exercises the long chain.
TEST(Crypto, Pbkdf2HmacSha256KnownVectors) {
  // RFC 6070's inputs with SHA-256 as the PRF.
  struct Case {
    uint32_t iterations;
    const char* expected;
  };
  for (const Case& c :
       {Case{1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        Case{2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        Case{4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"}}) {
    crypto::Sha256Digest out;
    ASSERT_TRUE(crypto::Pbkdf2HmacSha256("password", "salt", c.iterations, out)) << c.iterations;
    EXPECT_EQ(LowerHex(AsBytes(out)), c.expected) << c.iterations;
  }
  crypto::Sha256Digest out;
  // PBKDF2 needs a positive iteration count, so zero has to be reported as a failure and not give
  // a key.
  EXPECT_FALSE(crypto::Pbkdf2HmacSha256("password", "salt", 0, out));
}

TEST(Base64, EncodesRfc4648VectorsAndRoundTripsEveryByte) {
  // The lengths 0 to 6 cover each remainder of a division by 3: "f" leaves one byte and ends in
  // "==", "fo" leaves two and ends in "=", "foo" needs no padding.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(crypto::Base64Encode(bytes), text);
    // The variant for secrets returns a different type but has to produce the same text.
    EXPECT_EQ(crypto::Base64EncodeSecret(bytes)->view(), text);
    EXPECT_EQ(crypto::Base64Decode(text), bytes);
  }
  // Long enough that a platform encoder breaking lines would show it.
  std::string every;
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  const std::string text = crypto::Base64Encode(every).value();
  // 256 bytes make 86 groups of three, the last one padded, and 86 times 4 is 344. Added line
  // breaks would change this length.
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(crypto::Base64Decode(text), every);

  // Beyond the size the platform is handed at once: the pieces join up.
  std::string large;
  for (std::size_t i = 0; i < (std::size_t{3} << 20) + 5; ++i) {
    // The shifted term changes the pattern every 4096 bytes, so pieces that are swapped or
    // repeated do not go unnoticed as they could with a pattern that repeats every 256 bytes.
    large.push_back(static_cast<char>(i * 7 + (i >> 12)));
  }
  const std::string largeText = crypto::Base64Encode(large).value();
  EXPECT_EQ(largeText.size(), (large.size() + 2) / 3 * 4);
  // 3 MiB is divisible by 3 and encodes to exactly 4 MiB without padding. The 12 characters taken
  // here are the last group before that point, "6vH4" for the bytes EA F1 F8, and the two groups
  // for the remaining 00 07 0E 15 1C. A piece ending elsewhere would leave padding or a gap in the
  // middle.
  EXPECT_EQ(largeText.substr((std::size_t{4} << 20) - 4), "6vH4AAcOFRw=");
  EXPECT_EQ(crypto::Base64Decode(largeText), large);
}

TEST(Base64, DecodesTheCanonicalFormOnly) {
  // Wrong lengths, misplaced padding, white space and the URL alphabet's '-' and '_' are refused.
  // So are unused bits that are not zero: "Zh==" would yield the same byte as "Zg==", and "Zm9="
  // the same two as "Zm8=".
  for (const char* text :
       {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9", "Zm9v\r\n", " Zm9v", "Zm9v ", "Zm 9v",
        "Zm=v", "Zg==Zg==", "Zm9v====", "Zm-v", "Zm_v", "Zm9*", "Zh==", "Zm9=", "="}) {
    EXPECT_EQ(crypto::Base64Decode(text), std::nullopt) << text;
  }
  // The explicit length keeps the zero byte inside the text; without it the input would be just
  // "Zm" and fail for its length.
  EXPECT_EQ(crypto::Base64Decode(std::string_view("Zm\0v", 4)), std::nullopt);
}

TEST(SaslMechanisms, PlainLoginAndXoauth2Encodings) {
  // base64 of "\0tim\0tanstaaftanstaaf"
  EXPECT_EQ(*sasl::PlainResponse("tim", "tanstaaftanstaaf"), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
  // LOGIN sends user name and password as two separate answers, so they are encoded one by one and
  // not joined as in PLAIN.
  const std::optional<sasl::LoginAnswers> login = sasl::LoginResponses("tim", "tanstaaftanstaaf");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->user, "dGlt");
  EXPECT_EQ(login->password, "dGFgk8VlBCX5JW6ceCQkCe==");
  // The example of Google's XOAUTH2 documentation.
  EXPECT_EQ(*sasl::Xoauth2Response("someuser@example.com",
                                   "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNr"
            "QmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
  // Non-ASCII goes out as the UTF-8 it came in.
  EXPECT_EQ(Decoded(sasl::PlainResponse("j\xc3\xbcrgen", "p\xc3\xa4ss")->view()),
            std::string("\0j\xc3\xbcrgen\0p\xc3\xa4ss", 14));
}

TEST(SaslMechanisms, ControlCharactersAreRefusedByEveryMechanism) {
  const char* challenge = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
  // A zero byte separates the fields of PLAIN and 0x01 those of XOAUTH2, so either inside a value
  // would shift the field boundaries. The literal "a\x01" "b" is split because "\x01b" would be
  // read as the single escape 0x1B.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("a\rb"), std::string("a\nb"),
                                std::string("a\x01" "b"), std::string("a\tb"), std::string("a\x7f")}) {
    EXPECT_FALSE(sasl::PlainResponse(bad, "secret"));
    EXPECT_FALSE(sasl::PlainResponse("user", bad));
    EXPECT_FALSE(sasl::LoginResponses(bad, "secret"));
    EXPECT_FALSE(sasl::LoginResponses("user", bad));
    EXPECT_FALSE(sasl::Xoauth2Response(bad, "token"));
    EXPECT_FALSE(sasl::Xoauth2Response("user", bad));
    EXPECT_FALSE(sasl::CramMd5Response(bad, "secret", challenge));
    EXPECT_FALSE(sasl::CramMd5Response("user", bad, challenge));
    EXPECT_FALSE(sasl::ApopDigest("<1.2@host>", bad));
    // The constructor has no way to report a bad value; the refusal appears at FirstMessage, with
    // the reason in error().
    sasl::ScramSha256Client badUser(bad, "pencil"), badPassword("user", bad);
    EXPECT_FALSE(badUser.FirstMessage());
    EXPECT_FALSE(badPassword.FirstMessage());
    EXPECT_FALSE(badPassword.error().empty());
  }
}

TEST(SaslMechanisms, CramMd5Rfc2195Example) {
  const char* challenge = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
  EXPECT_EQ(Decoded(challenge), "<1896.697170952@postoffice.reston.mci.net>");
  // The answer decodes to the user name, a blank and the HMAC-MD5 of the decoded challenge, keyed
  // with the secret, in lower-case hex.
  EXPECT_EQ(*sasl::CramMd5Response("tim", "tanstaaftanstaaf", challenge),
            "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
  // '*' is outside the base64 alphabet, so the challenge cannot be decoded and no answer is made
  // from it.
  EXPECT_FALSE(sasl::CramMd5Response("tim", "tanstaaftanstaaf", "PDE4OTYu*"));
}

TEST(Apop, Rfc1939DigestAndTheGreetingsTimestamp) {
  // The digest is the MD5 of the timestamp, angle brackets included, directly followed by the
  // secret.
  EXPECT_EQ(*sasl::ApopDigest("<1896.697170952@dbc.mtview.ca.us>", "tanstaaf"),
            "c4c9334bac560ecc979e58001b3e22fb");
  struct Case {
    const char* greeting;
    std::optional<std::string_view> timestamp;
  };
  // A timestamp needs an '@' and a closing '>', with no blank or line end between the brackets. A
  // bracketed part without '@' is passed over, so the second one is found after
  // "<mail.example.org>", and "<<1.2@h>" starts at the inner bracket. nullopt tells that the
  // greeting offers nothing to build an APOP digest from.
  for (const Case& c : {
           Case{"+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n",
                "<1896.697170952@dbc.mtview.ca.us>"},
           Case{"+OK Dovecot ready. <5c1.2.67a3f0b1.AbCd+eF==@mail>", "<5c1.2.67a3f0b1.AbCd+eF==@mail>"},
           Case{"+OK <mail.example.org> ready <77.1@mail.example.org>", "<77.1@mail.example.org>"},
           Case{"+OK <<1.2@h>", "<1.2@h>"},
           Case{"+OK Dovecot ready.\r\n", std::nullopt},
           Case{"+OK <mail.example.org> ready", std::nullopt},
           Case{"+OK ready <1.2@host", std::nullopt},
           Case{"+OK <1 2@host>", std::nullopt},
           Case{"+OK <1.2@host\r\n>", std::nullopt},
           Case{"+OK <>", std::nullopt},
       }) {
    EXPECT_EQ(sasl::ApopTimestamp(c.greeting), c.timestamp) << c.greeting;
  }
}

// RFC 7677 section 3.
constexpr std::string_view kScramNonce = "rOprNGfwEbeRWgbNEkqO";
// The server repeats the client's nonce and appends its own part, then gives the base64 salt and
// the iteration count.
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// "biws" is base64 for "n,,", the start of the client's first message. The nonce is the server's
// full one, and p carries the 32-byte proof.
constexpr std::string_view kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr std::string_view kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

TEST(ScramSha256, Rfc7677Exchange) {
  sasl::ScramSha256Client client("user", "pencil", kScramNonce);
  EXPECT_EQ(client.FirstMessage(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  const std::optional<crypto::SecretString> final = client.FinalMessage(kServerFirst);
  ASSERT_TRUE(final.has_value()) << client.error();
  EXPECT_EQ(*final, kClientFinal);
  EXPECT_TRUE(client.VerifyServerFinal(kServerFinal)) << client.error();
  EXPECT_EQ(client.error(), "");
  // The exchange is over: nothing more is made or accepted.
  EXPECT_FALSE(client.VerifyServerFinal(kServerFinal));
}

TEST(ScramSha256, ServerFinalOtherThanTheRightSignatureIsRefused) {
  for (const std::string_view serverFinal :
       {"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5=", "v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=",
        "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4", "v=", "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95A==",
        "e=invalid-proof", "", "x=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="}) {
    // A refusal ends the exchange, so each value needs a client brought up to this step anew.
    sasl::ScramSha256Client client("user", "pencil", kScramNonce);
    ASSERT_TRUE(client.FirstMessage());
    ASSERT_TRUE(client.FinalMessage(kServerFirst));
    EXPECT_FALSE(client.VerifyServerFinal(serverFinal)) << serverFinal;
    EXPECT_NE(client.error(), "") << serverFinal;
  }
  sasl::ScramSha256Client client("user", "pencil", kScramNonce);
  ASSERT_TRUE(client.FirstMessage());
  ASSERT_TRUE(client.FinalMessage(kServerFirst));
  EXPECT_FALSE(client.VerifyServerFinal("e=invalid-proof"));
  // The text after "e=" comes from the server and is passed on in the error, which tells a refused
  // login from a wrong signature.
  EXPECT_EQ(client.error(), "the server refused: invalid-proof");
}

TEST(ScramSha256, UnacceptableServerFirstEndsTheExchange) {
  const std::string nonce = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  const std::string salt = "s=W22ZaJ0SNY7soEsUEjb6gQ==";
  // The nonce must start with the client's own and stay printable, the attributes must come in the
  // order r, s, i, and the salt must be valid and not empty. A count of 4095 is refused while 4096
  // passes elsewhere, and 1000001 is refused as too high. "m=" announces an extension the client
  // must understand, so it ends the exchange, and so does a trailing comma.
  for (const std::string& serverFirst : {
           "r=XOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0," + salt + ",i=4096",
           "r=rOprNGfwEbeRWgbNEk," + salt + ",i=4096",  // shorter than ours
           "r=rOprNGfwEbeRWgbNEkqO\x01x," + salt + ",i=4096",
           nonce + "," + salt + ",i=4095",
           nonce + "," + salt + ",i=1000001",
           nonce + "," + salt + ",i=99999999999",
           nonce + "," + salt + ",i=",
           nonce + "," + salt + ",i=4096x",
           nonce + "," + salt + ",i=-4096",
           nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ=,i=4096",
           nonce + ",s=,i=4096",
           nonce + ",i=4096",
           nonce + "," + salt,
           salt + "," + nonce + ",i=4096",
           "m=ext," + nonce + "," + salt + ",i=4096",
           nonce + "," + salt + ",i=4096,",
           std::string(),
       }) {
    sasl::ScramSha256Client client("user", "pencil", kScramNonce);
    ASSERT_TRUE(client.FirstMessage());
    EXPECT_FALSE(client.FinalMessage(serverFirst)) << serverFirst;
    EXPECT_NE(client.error(), "") << serverFirst;
    // Even the signature that fits the regular exchange is refused now, because the failed step
    // left the client without a finished proof.
    EXPECT_FALSE(client.VerifyServerFinal(kServerFinal)) << serverFirst;
  }
  // Extensions after the iteration count are allowed and enter the proof.
  sasl::ScramSha256Client client("user", "pencil", kScramNonce);
  ASSERT_TRUE(client.FirstMessage());
  const std::optional<crypto::SecretString> final =
      client.FinalMessage(std::string(kServerFirst) + ",x=later");
  ASSERT_TRUE(final.has_value()) << client.error();
  // Nonce, salt and count are unchanged, so the difference lies in the proof, which is computed
  // over the whole server message including the extension.
  EXPECT_NE(*final, kClientFinal);
}

TEST(ScramSha256, UserNameEscapingAndTheNonce) {
  sasl::ScramSha256Client escaped("a=b,c", "pencil", "abc");
  // '=' and ',' have meaning in SCRAM messages and become "=3D" and "=2C". The '=' brought in by
  // an escape must not be escaped again, or the comma would end up as "=3D2C".
  EXPECT_EQ(escaped.FirstMessage(), "n,,n=a=3Db=2Cc,r=abc");

  // A comma would end the nonce attribute early; a blank and a byte above 0x7F are outside the
  // printable ASCII a nonce may contain.
  for (const std::string_view nonce : {"a,b", "a b", "a\x80"}) {
    sasl::ScramSha256Client client("user", "pencil", nonce);
    EXPECT_FALSE(client.FirstMessage()) << nonce;
  }

  // Drawn nonces: printable, no ',', different each time.
  std::vector<std::string> firsts;
  for (int i = 0; i < 2; ++i) {
    sasl::ScramSha256Client client("user", "pencil");
    const std::optional<std::string> first = client.FirstMessage();
    ASSERT_TRUE(first.has_value()) << client.error();
    ASSERT_EQ(first->rfind("n,,n=user,r=", 0), 0u) << *first;
    // "n,,n=user,r=" is 12 characters long, so the rest is the nonce alone.
    const std::string nonce = first->substr(12);
    EXPECT_GE(nonce.size(), 24u);
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned they fail the second.
    for (char c : nonce) EXPECT_TRUE(c > 0x20 && c < 0x7f && c != ',') << nonce;
    firsts.push_back(*first);
  }
  EXPECT_NE(firsts[0], firsts[1]);
}

TEST(ScramSha256, StepsOutOfOrderFail) {
  sasl::ScramSha256Client early("user", "pencil", kScramNonce);
  EXPECT_FALSE(early.FinalMessage(kServerFirst));
  EXPECT_FALSE(early.FirstMessage()) << "a failed exchange stays failed";

  sasl::ScramSha256Client twice("user", "pencil", kScramNonce);
  ASSERT_TRUE(twice.FirstMessage());
  EXPECT_FALSE(twice.FirstMessage());
  // Asking for the first message twice has already ended this exchange, so a server message that
  // is otherwise acceptable gets no answer.
  EXPECT_FALSE(twice.FinalMessage(kServerFirst));

  sasl::ScramSha256Client unverified("user", "pencil", kScramNonce);
  ASSERT_TRUE(unverified.FirstMessage());
  // The signature is the right one for this nonce and password, but no proof has been made yet, so
  // there is nothing to check it against and success must not be reported.
  EXPECT_FALSE(unverified.VerifyServerFinal(kServerFinal));
}

}  // namespace
