/*
 * Checks Uuid by tables: short and long forms of one UUID are equal whatever their case, ToString
 * shortens only 16-bit UUIDs on the base, and malformed texts give nullopt.
 */
#include "platform/bluetooth/uuid.h"

#include <gtest/gtest.h>

namespace platform::bluetooth {
namespace {

TEST(UuidTest, ShortFormsEqualTheirBaseFormAndCaseIsIgnored) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1122", "00001122-0000-1000-8000-00805F9B34FB", true},
      {"1122", "00001122-0000-1000-8000-00805f9b34fb", true},
      {"00001122", "1122", true},
      {"abcd", "ABCD", true},
      {"00000211-b2d1-43f0-9b88-960cebf8b91e", "00000211-B2D1-43F0-9B88-960CEBF8B91E", true},
      {"1122", "1123", false},
      {"1122", "00001122-0000-1000-8000-00805F9B34FC", false},
      {"12345678", "00005678-0000-1000-8000-00805F9B34FB", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Both texts must parse first; ASSERT ends the case before an empty optional is dereferenced
    // below.
    ASSERT_TRUE(Uuid::Parse(c.a) && Uuid::Parse(c.b));
    EXPECT_EQ(*Uuid::Parse(c.a) == *Uuid::Parse(c.b), c.equal);
  }
}

TEST(UuidTest, TextIsShortOnlyForSixteenBitUuidsOnTheBase) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"1122", "1122"},
      {"00001122-0000-1000-8000-00805f9b34fb", "1122"},
      {"12345678", "12345678-0000-1000-8000-00805F9B34FB"},
      {"00000213-b2d1-43f0-9b88-960cebf8b91e", "00000213-B2D1-43F0-9B88-960CEBF8B91E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Goes through the constructor, not Parse; every text here is valid, so none falls back to the
    // nil UUID.
    EXPECT_EQ(Uuid(c.text).ToString(), c.shown);
  }
}

TEST(UuidTest, RejectsOtherTexts) {
  for (const char* bad : {"", "112", "11223", "11g2", "0000112-0000-1000-8000-00805F9B34FB",
                          "00001122_0000-1000-8000-00805F9B34FB", " 1122"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Uuid::Parse(bad).has_value());
  }
}

}  // namespace
}  // namespace platform::bluetooth
