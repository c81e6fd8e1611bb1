#include <gtest/gtest.h>

#include "redis/redact.h"

namespace nesko::redis {
namespace {

TEST(RedactUrl, MasksCredentialsAndSecretParametersOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"localhost:6379", "localhost:6379"},
      {"redis://localhost:6379/0", "redis://localhost:6379/0"},
      {"redis://user:pw@host:6379/2", "redis://***@host:6379/2"},
      {"redis://:secret@host", "redis://***@host"},
      {"redis://a@b:pw@host/0", "redis://***@host/0"},  // up to the last "@"
      {"rediss://u:p@h:1/3?password=x&ssl=1#frag", "rediss://***@h:1/3?password=***&ssl=1#frag"},
      {"redis://h/0?username=bob&password=x&db=2", "redis://h/0?username=***&password=***&db=2"},
      {"redis://h?passwordx=1&flag&password", "redis://h?passwordx=1&flag&password=***"},
      {"redis://h?q=1#a?password=z", "redis://h?q=1#a?password=z"},
      {"redis://h#x@y", "redis://h#x@y"},  // "@" after the authority is not a credential
      {"unix:///run/redis.sock?db=1&password=pw", "unix:///run/redis.sock?db=1&password=***"},
      // Unencoded reserved characters in a password: the URL does not parse,
      // and everything up to its last "@" is masked.
      {"redis://h:1/path@x", "redis://***@x"},
      {"redis://default:s3cr/et@redis.example:6379/0", "redis://***@redis.example:6379/0"},
      {"redis://u:1234/xyz@h/0", "redis://***@h/0"},
      {"redis://:pa?ss@h", "redis://***@h"},
      {"redis://:pa#ss@h:1", "redis://***@h:1"},
      {"redis://:pa/ss@h?password=x", "redis://***@h?password=***"},
      {"redis://u:1234?ss@h", "redis://***@h"},
      {"unix:///run/a@b.sock", "unix:///run/a@b.sock"},  // parses: an "@" in a socket path is no credential
      {"redis://h/0?username=a@b", "redis://h/0?username=***"},  // parses: masked as usual
      // Sentinel forms: every part's user information, and the sentinels' own credentials.
      {"redis+sentinel://u:pw@s1:26379,s2/m/1?sentinel_password=sp&sentinel_username=su",
       "redis+sentinel://***@s1:26379,s2/m/1?sentinel_password=***&sentinel_username=***"},
      {"sentinel://:pw1@s1:26379;sentinel://:pw2@s2:26379?master_name=m",
       "sentinel://***@s1:26379;sentinel://***@s2:26379?master_name=m"},
      // Not parsing (no master): masked up to the last "@".
      {"sentinel://s1;sentinel://:pw2@s2", "sentinel://***@s2"},
      {"sentinel://:p;w@s1?master_name=m", "sentinel://***@s1?master_name=m"},
      // An "@" inside a secret query value: each part of a URL that parses
      // keeps its query; one that does not parse shows only its scheme.
      {"sentinel://h1?sentinel_password=a@b;sentinel://h2?master_name=m",
       "sentinel://h1?sentinel_password=***;sentinel://h2?master_name=m"},
      {"redis://h:99999/0?password=a@b", "redis://***"},
      {"redis://h/x?username=u@v&db=1", "redis://***"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace nesko::redis
