// The pure pieces of the multipart upload: how a file is cut into parts, and how the storage
// service's XML answers are read.
#include "hikoon/storage_multipart.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norta {
namespace {

// Each row gives the wanted size and part size, then the plan's part count and the lengths of its
// first and last part.
TEST(PlanParts, SplitsIntoPartsOfAtLeastOneMebibyteAndAtMostTenThousand) {
  constexpr std::uint64_t MEBIBYTE = std::uint64_t{1} << 20;
  struct Case {
    std::string_view name;
    std::uint64_t size, part_size;
    std::size_t count;
    std::uint64_t first, last;
  };
  // A part size of 1000 bytes is raised to 1 MiB, so 3 MiB gives 3 parts. 100000 MiB in 1 MiB
  // parts would pass the limit of 10000, so the size grows to 100000 / 10000 = 10 MiB.
  const Case cases[] = {
      {"exact multiple", 16 * MEBIBYTE, 8 * MEBIBYTE, 2, 8 * MEBIBYTE, 8 * MEBIBYTE},
      {"short last part", 17 * MEBIBYTE + 5, 8 * MEBIBYTE, 3, 8 * MEBIBYTE, MEBIBYTE + 5},
      {"part size below the minimum", 3 * MEBIBYTE, 1000, 3, MEBIBYTE, MEBIBYTE},
      {"one byte", 1, 8 * MEBIBYTE, 1, 1, 1},
      {"too many parts grows the size", 100000 * MEBIBYTE, MEBIBYTE, 10000, 10 * MEBIBYTE,
       10 * MEBIBYTE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PartPlan> parts = plan_parts(c.size, c.part_size);
    ASSERT_EQ(parts.size(), c.count);
    EXPECT_EQ(parts.front().length, c.first);
    EXPECT_EQ(parts.back().length, c.last);
    // The last part has to end exactly at the file's size: 17 MiB + 5 in 8 MiB parts ends with
    // offset 16 MiB and length 1 MiB + 5.
    EXPECT_EQ(parts.back().offset + parts.back().length, c.size);
    // Parts are numbered from 1, so the last number equals the count.
    EXPECT_EQ(parts.back().number, static_cast<int>(c.count));
  }
}

TEST(XmlElementText, FindsTheFirstElementAndDecodesEntities) {
  // CodeX stands before Code, so matching on a mere prefix of the tag would return "no".
  const std::string xml =
      "<Error><CodeX>no</CodeX><Code>NoSuchUpload</Code><Message>a &lt;b&gt; &amp; "
      "&quot;c&quot;</Message><Empty/></Error>";
  EXPECT_EQ(xml_element_text(xml, "Code"), "NoSuchUpload");
  EXPECT_EQ(xml_element_text(xml, "Message"), "a <b> & \"c\"");
  // An empty element gives an empty string, while a missing or unclosed one gives nullopt.
  EXPECT_EQ(xml_element_text(xml, "Empty"), "");
  EXPECT_EQ(xml_element_text(xml, "Missing"), std::nullopt);
  EXPECT_EQ(xml_element_text("<UploadId>abc", "UploadId"), std::nullopt);
}

}  // namespace
}  // namespace norta
