#include "common/autoupdate/autoupdate.h"

#include <gtest/gtest.h>

namespace common::autoupdate {
namespace {

// A copy of a row handed on adds to the variables of the row that it came from.
TEST(InstallVariables, CopiesShareOneMap) {
  PackageInstallationStatus row;
  EXPECT_EQ(base::Sprintf("%v", row.InstallationVariables), "map[]");
  row.InstallationVariables.ensure();
  PackageInstallationStatus copy = row;
  copy.InstallationVariables.get()->emplace("b", "2");
  copy.InstallationVariables.get()->emplace("a", "1");
  EXPECT_EQ(base::Sprintf("%v", row.InstallationVariables), "map[a:1 b:2]");
  EXPECT_EQ(row, copy);
  EXPECT_FALSE(row.InstallationVariables == InstallVariables());
  EXPECT_TRUE(InstallVariables(InstallVariables::Map{}) ==
              InstallVariables(InstallVariables::Map{}));
}

// A copy taken while the row had no variables gives them to the row when it adds the first.
TEST(InstallVariables, CopiesOfAnAbsentMapShareItsHolder) {
  PackageInstallationStatus row;
  PackageInstallationStatus copy = row;
  PackageInstallationStatus moved = std::move(copy);
  EXPECT_FALSE(row.InstallationVariables.present());
  EXPECT_TRUE(row.InstallationVariables.SQLEmpty());
  moved.InstallationVariables.ensure()["k"] = "v";
  ASSERT_TRUE(row.InstallationVariables.present());
  EXPECT_EQ(base::Sprintf("%v", row.InstallationVariables), "map[k:v]");
  EXPECT_FALSE(row.InstallationVariables.SQLEmpty());
  // A value of its own is a holder of its own.
  InstallVariables other(InstallVariables::Map{{"k", "v"}});
  EXPECT_TRUE(other == row.InstallationVariables);
  other.ensure()["x"] = "y";
  EXPECT_EQ(row.InstallationVariables.get()->size(), 1u);
}

TEST(StatusRecords, PrintWithFieldNames) {
  TovrinStatus run{"Tovrin", 2};
  EXPECT_EQ(base::Sprintf("%+v", run), "{ApplicationName:Tovrin InProgress:2}");
  InstallationStatus inst;
  inst.Version = "1.0";
  inst.Status = "INPROGRESS";
  EXPECT_EQ(base::Sprintf("%v", inst),
            "{1.0 INPROGRESS      [] 0001-01-01 00:00:00 +0000 UTC 0  false }");
}

}  // namespace
}  // namespace common::autoupdate
