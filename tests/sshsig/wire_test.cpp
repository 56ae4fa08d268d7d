// The SSH wire encoding: what is written reads back, and no read runs past the end.

#include "sshsig/wire.h"

#include <string>

#include <gtest/gtest.h>

namespace kolvo::sshsig {
namespace {

TEST(WireTest, WrittenFieldsReadBack) {
  std::string data;
  AppendWireUint32(data, 0x01020304);
  AppendWireString(data, "ssh-ed25519");
  AppendWireString(data, std::string("\0\xff", 2));
  EXPECT_EQ(data.substr(0, 8), std::string("\x01\x02\x03\x04\x00\x00\x00\x0b", 8));
  WireReader reader(data);
  EXPECT_EQ(reader.ReadUint32(), 0x01020304u);
  EXPECT_EQ(reader.ReadString(), "ssh-ed25519");
  EXPECT_EQ(reader.ReadString(), std::string_view("\0\xff", 2));
  EXPECT_TRUE(reader.empty());
}

// A length that claims more than is left fails and leaves the reader where it was.
TEST(WireTest, ReadsNeverRunPastTheEnd) {
  std::string data;
  AppendWireUint32(data, 5);
  data += "abcd";
  WireReader reader(data);
  EXPECT_EQ(reader.ReadString(), std::nullopt);
  EXPECT_EQ(reader.ReadBytes(9), std::nullopt);
  EXPECT_EQ(reader.ReadUint32(), 5u);
  EXPECT_EQ(reader.ReadBytes(4), "abcd");
  EXPECT_EQ(reader.ReadUint32(), std::nullopt);
  const std::string claims_4g("\xff\xff\xff\xff", 4);
  WireReader huge(claims_4g);
  EXPECT_EQ(huge.ReadString(), std::nullopt);
  EXPECT_FALSE(huge.empty());
}

}  // namespace
}  // namespace kolvo::sshsig
