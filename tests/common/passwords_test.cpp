// URLs as the program shows them: the relay's address placed in a URL, and no password shown.
#include "common/passwords.h"

#include <gtest/gtest.h>

#include "client/output/log.h"
#include "client/run/driver.h"

namespace {

TEST(ShownUrlTest, RelayAddressesAndPasswords) {
  struct Case {
    std::string relay;
    std::string shown;
  } cases[] = {
      {"127.0.0.1", "http://127.0.0.1:8080"},
      {"relay.example", "http://relay.example:8080"},
      {"::1", "http://[::1]:8080"},
      {"fe80::2", "http://[fe80::2]:8080"},
      {"::ffff:127.0.0.1", "http://[::ffff:127.0.0.1]:8080"},
      {"[::1]", "http://[::1]:8080"},  // already in brackets: as given
      {"a:b:c", "http://a:b:c:8080"},  // not an address: as given
      {"user:secret@relay", "http://user:***@relay:8080"},
      {"user:p@ss@relay", "http://user:***@relay:8080"},  // the last '@' ends the password
      {"user@relay", "http://user@relay:8080"},           // no password to hide
      {"user:@relay", "http://user:***@relay:8080"},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.relay = c.relay;
    settings.port = 8080;
    testing::internal::CaptureStdout();
    log_message(settings, "%s", relay_base_url(settings).c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown + "\n") << c.relay;
  }
}

TEST(ShownUrlTest, PasswordsInEveryMessageForm) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Discarding request: https://u:pw@h/f?x=http://v:q@w/",
       "Discarding request: "
       "https://u:***@h/f?x=http://v:***@w/"},
      {"Digest mismatch for http://u:pw@h:1/kxmirror/downloads/sha1/a: expected",
       "Digest mismatch for http://u:***@h:1/kxmirror/downloads/sha1/a: expected"},
      {"sha1=s,size=1,url=http%3A%2F%2Fu%3Apw%40h%2Ff,sha256=q",
       "sha1=s,size=1,url=http%3A%2F%2Fu%3A***%40h%2Ff,sha256=q"},
      {"url=https%3a%2f%2fu%3apw%40h", "url=https%3a%2f%2fu%3a***%40h"},
      {"no URL at all: a:b@c", "no URL at all: a:b@c"},
      {"http://h/path:with@signs", "http://h/path:with@signs"},  // not in the authority
  };
  for (const auto& c : cases) EXPECT_EQ(hide_passwords(c.text), c.shown) << c.text;
}

}  // namespace
