#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "ui/persist.hpp"

namespace zarn_ui {
namespace {

namespace fs = std::filesystem;
using zarn::crdt::Scalar;

std::optional<std::string> read_name(WorkspaceDoc& doc) {
  auto v = doc.get(WorkspaceDoc::root(), "name");
  if (!v || !*v) return std::nullopt;
  const auto* s = std::get_if<Scalar>(&**v);
  if (s == nullptr || s->get_if<std::string>() == nullptr) return std::nullopt;
  return *s->get_if<std::string>();
}

class PersistTest : public ::testing::Test {
 protected:
  zarn::testing::TempDir temp_{"zarn-ui-persist"};
  const fs::path dir_ = temp_ / "data";  // made by the code under test
};

TEST_F(PersistTest, NewStateAndOpenLiveInMemory) {
  State s;
  EXPECT_FALSE(s.is_persistent());
  ASSERT_TRUE(s.doc().put(WorkspaceDoc::root(), "name", Scalar::str("x")));
  EXPECT_TRUE(s.save_changes());
  EXPECT_TRUE(s.compact());
  State o = persist::open("app", persist::Options{});
  EXPECT_FALSE(o.is_persistent());
  EXPECT_FALSE(read_name(o.doc()));  // its own document
}

TEST_F(PersistTest, ChangesSurviveAReopen) {
  const fs::path file = dir_ / "data" / "workspace.crdt";
  {
    State s = persist::open_migrating("app", persist::Options{}, file);
    ASSERT_TRUE(s.is_persistent()) << s.open_message();
    EXPECT_EQ(*s.file(), file);
    ASSERT_TRUE(s.doc().put(WorkspaceDoc::root(), "name", Scalar::str("first")));
    ASSERT_TRUE(s.save_changes());
    ASSERT_TRUE(s.doc().put(WorkspaceDoc::root(), "name", Scalar::str("second")));
    ASSERT_TRUE(s.save_changes());
  }
  {
    State s = persist::open_migrating("app", persist::Options{}, file);
    EXPECT_EQ(read_name(s.doc()), "second");
    ASSERT_TRUE(s.compact());
  }
  State s = persist::open_migrating("app", persist::Options{}, file);
  EXPECT_EQ(read_name(s.doc()), "second");
  EXPECT_TRUE(s.open_message().empty()) << s.open_message();
}

TEST_F(PersistTest, MigratesABareSnapshot) {
  const fs::path file = dir_ / "workspace.crdt";
  fs::create_directories(dir_);
  WorkspaceDoc old;
  ASSERT_TRUE(old.put(WorkspaceDoc::root(), "name", Scalar::str("from before")));
  const std::vector<std::uint8_t> bytes = old.save();
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  {
    State s = persist::open_migrating("app", persist::Options{}, file);
    ASSERT_TRUE(s.is_persistent());
    EXPECT_EQ(read_name(s.doc()), "from before");
    EXPECT_NE(s.open_message().find("migrated"), std::string::npos) << s.open_message();
  }
  // The migrated content is in the file now; the old file is kept aside.
  State s = persist::open_migrating("app", persist::Options{}, file);
  EXPECT_EQ(read_name(s.doc()), "from before");
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_GE(files, 2);
}

TEST_F(PersistTest, UnopenableFileLeavesAMemoryStateAndSaysWhy) {
  // The document path is a directory: it cannot be opened, and is not touched.
  const fs::path file = dir_ / "workspace.crdt";
  fs::create_directories(file / "keep");
  State s = persist::open_migrating("app", persist::Options{}, file);
  EXPECT_FALSE(s.is_persistent());
  EXPECT_NE(s.open_message().find("in memory"), std::string::npos) << s.open_message();
  EXPECT_TRUE(fs::exists(file / "keep"));
}

}  // namespace
}  // namespace zarn_ui
