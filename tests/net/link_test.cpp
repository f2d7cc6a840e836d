// Tests of the "Link" header reader and the page element.
#include "net/link.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace quenta::net {

// Readable failure output.
void PrintTo(const Link& l, std::ostream* os) {
  *os << "{First:" << l.First << " Last:" << l.Last << " Prev:" << l.Prev << " Next:" << l.Next << "}";
}

namespace {

TEST(LinkTest, ReadsThePageAddressesOfAHeader) {
  const struct {
    const char* name;
    std::string header;
    std::optional<Link> want;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"next and last",
       R"(<https://api.x/v2/a?page=2>; rel="next", <https://api.x/v2/a?page=9>; rel="last")",
       Link{"", "https://api.x/v2/a?page=9", "", "https://api.x/v2/a?page=2"}},
      {"all four",
       R"(<https://x/1>; rel="first",<https://x/9>; rel="last",<https://x/3>; rel="prev",<https://x/5>; rel="next")",
       Link{"https://x/1", "https://x/9", "https://x/3", "https://x/5"}},
      {"http becomes https once, wherever it stands",
       R"(<http://x/a?u=http://y>; rel="next", <s3+http://z>; rel="prev")",
       Link{"", "", "s3+https://z", "https://x/a?u=http://y"}},
      {"pieces without brackets or a known relation are skipped",
       R"(rel="next", <https://x/2>; rel="other", <https://x/3>; rel=next, <https://x/4>; rel="next")",
       Link{"", "", "", "https://x/4"}},
      {"the shortest bracketed text, the first one in the piece",
       R"(<https://x/a>><https://x/b>; rel="next")", Link{"", "", "", "https://x/a"}},
      {"a later piece with the same relation wins", R"(<https://x/1>; rel="next", <https://x/2>; rel="next")",
       Link{"", "", "", "https://x/2"}},
      {"the first matching test decides", R"(<https://x/1>; rel="next"; rel="first")",
       Link{"https://x/1", "", "", ""}},
      {"nothing usable still gives a link", "garbage", Link{}},
      {"empty brackets", R"(<>; rel="last")", Link{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewLink(c.header), c.want) << c.name;
  }
}

TEST(PageTest, ErrorIsTheTextOfItsError) {
  const Page ok{nullptr, "{}"};
  const Page failed{core::NewErr("request failed"), ""};
  EXPECT_EQ(ok.Error(), "");
  EXPECT_EQ(failed.Error(), "request failed");
}

}  // namespace
}  // namespace quenta::net
