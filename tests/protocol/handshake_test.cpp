/*
 * Pins down the login handshake of the control protocol, from its hash and encoding primitives up
 * to the state a connection keeps. The first tests fix single functions against known values;
 * later ones feed each other's output, as a client and the daemon would: auth line, token line
 * with connection token and sign, then a codeword made from that connection token and the
 * password. The LoginState tests drive one object line by line, so the order of their calls
 * matters: a state that has reached Welcome answers the same lines differently.
 */
#include "protocol/handshake.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace kv::handshake {
namespace {

// A daemon token of daemon 1: "1_" and 32 hex digits.
constexpr std::string_view kToken = "1_0123456789abcdef0123456789abcdef";

TEST(Handshake, Sha1KnownVectors) {
  EXPECT_EQ(sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // More than one 64-byte block.
  EXPECT_EQ(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes fill exactly 15625 blocks of 64, so the padding needs a block of its own.
  EXPECT_EQ(sha1(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Handshake, XorRepeatsTheKeyAndEmptyKeyGivesNothing) {
  // The one-byte key serves all three positions: 01^01=00, 02^01=03, 03^01=02. The lengths are
  // given because the expected string starts with a zero byte, at which construction from a plain
  // literal would stop.
  EXPECT_EQ(xor_str(std::string("\x01\x02\x03", 3), std::string("\x01", 1)),
            std::string("\x00\x03\x02", 3));
  EXPECT_EQ(xor_str("abc", ""), "");
  EXPECT_EQ(xor_str("", "key"), "");
}

// Values cross-checked with an independent implementation (hashlib/base64).
TEST(Handshake, CodewordMatchesTheReferenceComputation) {
  EXPECT_EQ(sha1("secret"), "e53e230f35ee1f058832fec639bce320e95a6ebf");
  EXPECT_EQ(passwordHash("secret"), "8e19a31b2d33436d5fb50cf8c9305186427fa682");
  // The 40 raw bytes are 13 groups of three and one byte over, hence 56 base64 characters ending
  // in "==".
  EXPECT_EQ(codewordLine("12345", "secret"),
            "codeword: AAFVX1ZZUlNZUARcV1FUWFBaBFUOUwVVVAJQAAdVVgUFAwFTCVNeVQ==");
  EXPECT_EQ(codeword("12345", "secret").size(), 40u);
}

TEST(Handshake, AuthCodeAndSignUseFixedOffsets) {
  // Both are 12 characters cut at a fixed position of the whole token, id included: the auth code
  // from index 2, the sign from index 16. With id 1 index 2 is the first hex digit; with id 65535
  // it is still inside the id.
  EXPECT_EQ(authCode(kToken), "0123456789ab");
  EXPECT_EQ(tokenSign(kToken), "ef0123456789");
  EXPECT_EQ(authLine(kToken), "auth 0123456789ab");
  // A longer id moves the underscore into the auth code.
  EXPECT_EQ(authCode("65535_0123456789abcdef0123456789abcdef"), "535_01234567");
  EXPECT_EQ(tokenSign("65535_0123456789abcdef0123456789abcdef"), "abcdef012345");
  // A token too short to reach the offset gives an empty code and no exception.
  EXPECT_EQ(authCode("1"), "");
}

TEST(Handshake, Base64EncodesTheStandardVectors) {
  struct Case {
    // A std::string, since some inputs contain zero bytes.
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\x0f\xbf", 3), "AA+/"},
      {std::string("\xff\xff\xff\xfe", 4), "/////g=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Handshake, Base64StrictDecoding) {
  struct Case {
    const char* text;
    // nullopt means refused; an empty string is a successful decoding of empty text.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YQ=", std::nullopt},   // length not a multiple of 4
      {"YQ", std::nullopt},    // padding missing
      {"Y===", std::nullopt},  // three pad characters
      {"YQ=a", std::nullopt},  // padding in the middle
      {"=YWJ", std::nullopt},  //
      {"YR==", std::nullopt},  // non-zero bits under the padding
      {"YWJ*", std::nullopt},  // character outside the alphabet
      {"AA+/", std::string("\x00\x0f\xbf", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Decode(c.text), c.want) << c.text;
  }
  // Lengths 0 to 4 cover each remainder modulo 3, and so each amount of padding. The 0xff bytes
  // are negative where char is signed.
  for (std::string s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string(40, '\xff')}) {
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
  }
}

TEST(Handshake, TokenLineRoundTrip) {
  // The text comes without the leading space that parseTokenLine insists on.
  EXPECT_EQ(tokenLineText("42", "ef0123456789"), "token :42 :sign :ef0123456789");
  auto t = parseTokenLine(" token :42 :sign :ef0123456789");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->connToken, "42");
  EXPECT_EQ(t->sign, "ef0123456789");
  // "=" takes the place of the connection token once a client is logged in, so the parser must
  // accept it as well as digits.
  auto eq = parseTokenLine(" token := :sign :ef0123456789");
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->connToken, "=");
  EXPECT_FALSE(parseTokenLine("token :42 :sign :ef0123456789"));  // no leading space
  EXPECT_FALSE(parseTokenLine(" token : :sign :ef"));
  EXPECT_FALSE(parseTokenLine(">ERROR - client not authorized"));
  EXPECT_TRUE(loginAccepted(">OK - client authorized - welcome"));
  EXPECT_FALSE(loginAccepted(">ERROR - incorrect authorization"));
}

TEST(Handshake, ConnectionTokenIs32BitDecimal) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = drawConnectionToken();
    ASSERT_FALSE(t.empty());
    // 4294967295 has ten digits. Checking the length first also keeps std::stoull below from
    // overflowing.
    ASSERT_LE(t.size(), 10u);
    ASSERT_TRUE(t == "0" || t[0] != '0') << t;
    ASSERT_LE(std::stoull(t), 4294967295ull);
    seen.insert(t);
  }
  // Fifty draws from 2^32 values practically never repeat; the margin only keeps a chance repeat
  // from failing the test.
  EXPECT_GT(seen.size(), 45u);  // random, not a counter stuck at one value
}

TEST(Handshake, CodewordLineMatchesOnlyTheWholeForm) {
  // Only the form is judged here. Wrong padding such as "YQ=" still counts as a codeword line and
  // is refused later as Incorrect, while "ab*d" is no codeword line at all.
  EXPECT_EQ(matchCodewordLine("codeword: YQ=="), std::optional<std::string_view>("YQ=="));
  EXPECT_FALSE(matchCodewordLine("codeword: "));
  EXPECT_FALSE(matchCodewordLine("codeword: YQ==\r"));
  EXPECT_FALSE(matchCodewordLine("codeword: Y Q"));
  EXPECT_FALSE(matchCodewordLine("codeword:YQ=="));
  EXPECT_FALSE(matchCodewordLine(" codeword: YQ=="));
}

using O = LoginState::Outcome;

TEST(LoginState, FullExchangeAsAClientDoesIt) {
  // The third argument fixes the connection token, which makes the expected lines predictable.
  LoginState s(kToken, "pw", std::string("777"));
  EXPECT_EQ(s.onLine(authLine(kToken)), O::TokenSent);
  EXPECT_EQ(s.tokenLine(kToken), "token :777 :sign :ef0123456789");
  auto parsed = parseTokenLine(" " + s.tokenLine(kToken));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sign, tokenSign(kToken));
  EXPECT_EQ(s.onLine(codewordLine(parsed->connToken, "pw")), O::Welcome);
  EXPECT_TRUE(s.authed());
  // After login: the token line carries "=", auth lines still work, and a
  // codeword line is an ordinary command.
  EXPECT_EQ(s.tokenLine(kToken), "token := :sign :ef0123456789");
  EXPECT_EQ(s.onLine(authLine(kToken)), O::TokenSent);
  EXPECT_EQ(s.onLine("auth nope"), O::InvalidAuthCode);
  EXPECT_EQ(s.onLine(codewordLine("777", "pw")), O::NotHandshake);
  EXPECT_EQ(s.onLine("quit"), O::NotHandshake);
}

TEST(LoginState, RefusalsBeforeLogin) {
  LoginState s(kToken, "pw", std::string("777"));
  // All lines go to the same state in this order, so no refusal may change how the next line is
  // judged.
  const std::pair<std::string, O> cases[] = {
      {authLine(kToken) + "\r", O::InvalidAuthCode},
      {"auth 000000000000", O::InvalidAuthCode},
      {"authx", O::InvalidAuthCode},
      {"quit", O::NotAuthorized},
      {"server 1: status", O::NotAuthorized},
      {"codeword: ", O::NotAuthorized},
      {"codeword: ab*d", O::NotAuthorized},
      {codewordLine("777", "wrong"), O::Incorrect},
      {codewordLine("778", "pw"), O::Incorrect},  // another connection's token
      {"codeword: YQ=", O::Incorrect},            // bad padding: empty codeword
      {"codeword: ====", O::Incorrect},
  };
  // Only Incorrect outcomes may raise failedCodewords(); the other refusals leave it alone.
  int incorrect = 0;
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(s.onLine(line), want) << line;
    if (want == O::Incorrect) ++incorrect;
  }
  EXPECT_FALSE(s.authed());
  EXPECT_EQ(s.failedCodewords(), incorrect);
  // Still usable after failures.
  EXPECT_EQ(s.onLine(codewordLine("777", "pw")), O::Welcome);
}

TEST(LoginState, PasswordIsTakenAtCreationAndEmptyPasswordAdmitsNobody) {
  LoginState s(kToken, "old", std::string("9"));
  EXPECT_EQ(s.onLine(codewordLine("9", "new")), O::Incorrect);
  EXPECT_EQ(s.onLine(codewordLine("9", "old")), O::Welcome);

  LoginState none(kToken, "", std::string("9"));
  // The codeword is correctly computed for the empty password and must still be refused.
  EXPECT_EQ(none.onLine(codewordLine("9", "")), O::Incorrect);
  EXPECT_FALSE(none.authed());
}

TEST(LoginState, AuthLineIsFixedAtCreationSignFollowsTheCurrentToken) {
  LoginState s(kToken, "pw", std::string("5"));
  constexpr std::string_view other = "1_ffffffffffffffffffffffffffffffff";
  // The auth line is compared with the one for the token given at creation, whereas tokenLine()
  // signs with the token it is passed.
  EXPECT_EQ(s.onLine(authLine(other)), O::InvalidAuthCode);
  EXPECT_EQ(s.tokenLine(other), "token :5 :sign :ffffffffffff");
}

}  // namespace
}  // namespace kv::handshake
