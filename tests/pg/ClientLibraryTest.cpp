/*
 * Tests pg::ClientLibrary, which loads libpq at run time from the path given to SetVendorLib (the
 * standard name when it is empty) and resolves its functions on the first call to Functions. A
 * failed load leaves the object unloaded so that it can be tried again, while a successful one
 * fixes the library for good. It also tests pg::NeededLibraries, which lists the libraries a
 * shared object needs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pg/ClientLibrary.h"
#include "pg/EDatabaseError.h"
#include "pg/ElfNeeded.h"
#include "tests/support/PgTestHooks.h"
#include "tests/support/ScratchFolder.h"

namespace {

// The system libpq in the x86-64 multiarch folder, which several tests load or copy from here.
const std::string kSystemLibPq = "/usr/lib/x86_64-linux-gnu/libpq.so.5";

TEST(ClientLibrary, LoadsTheStandardNameWhenEmptyAndAPathWhenGiven) {
  // Covers an empty path, an absolute path and a bare soname for the loader to search.
  for (const std::string& vendorLib : {std::string(), kSystemLibPq, std::string("libpq.so.5")}) {
    pg::ClientLibrary library;
    library.SetVendorLib(vendorLib);
    EXPECT_FALSE(pg::TestHooks::Loaded(library));
    const pg::LibPqFunctions& functions = library.Functions();
    EXPECT_TRUE(pg::TestHooks::Loaded(library)) << vendorLib;
    EXPECT_NE(functions.PQconnectStartParams, nullptr);
    EXPECT_NE(functions.PQgetlength, nullptr);
  }
}

TEST(ClientLibrary, AMissingLibraryFailsWithTheLoadersMessageAndIsTriedAgain) {
  pg::ClientLibrary library;
  library.SetVendorLib("/nonexistent/folder/libpq.so.5");
  try {
    library.Functions();
    FAIL() << "loading a missing library succeeded";
  } catch (const pg::EDatabaseError& failure) {
    // The error carries both the path and the dynamic loader's own text.
    EXPECT_NE(std::string(failure.what()).find("/nonexistent/folder/libpq.so.5"), std::string::npos)
        << failure.what();
    EXPECT_NE(std::string(failure.what()).find("No such file"), std::string::npos) << failure.what();
  }
  // A failed load is not remembered, so a corrected path loads on the next call.
  EXPECT_FALSE(pg::TestHooks::Loaded(library));
  library.SetVendorLib(kSystemLibPq);
  EXPECT_NO_THROW(library.Functions());
}

TEST(ClientLibrary, ALibraryWithoutTheFunctionsFails) {
  pg::ClientLibrary library;
  // libm loads, but it lacks libpq's symbols, so the error must name PQconnectStartParams.
  library.SetVendorLib("libm.so.6");
  try {
    library.Functions();
    FAIL() << "a library without libpq's functions was accepted";
  } catch (const pg::EDatabaseError& failure) {
    EXPECT_NE(std::string(failure.what()).find("PQconnectStartParams"), std::string::npos) << failure.what();
  }
}

TEST(ClientLibrary, IsLoadedOnceWhateverThePathSaysLater) {
  pg::ClientLibrary library;
  // With no path set, this first call loads the standard name, and the later path is never used.
  library.Functions();
  library.SetVendorLib("/nonexistent/libpq.so.5");
  EXPECT_NO_THROW(library.Functions());
}

// The keywords come from the loaded library itself, so that a PG_Client of another release is asked, not the
// headers this was built with.
TEST(ClientLibrary, KnowsTheConnectionKeywordsAndReleaseOfTheLoadedLibrary) {
  pg::ClientLibrary library;
  EXPECT_TRUE(library.KnowsKeyword("sslmode"));
  EXPECT_TRUE(library.KnowsKeyword("sslrootcert"));
  EXPECT_FALSE(library.KnowsKeyword("no_such_keyword"));
  // require_auth came with release 16.
  const int version = library.Functions().PQlibVersion();
  // PQlibVersion gives major × 10000 + minor, so 160002 reads as "16.2", and 160000 is the first
  // release knowing require_auth.
  EXPECT_EQ(library.KnowsKeyword("require_auth"), version >= 160000) << version;
  EXPECT_EQ(library.VersionText(), std::to_string(version / 10000) + "." + std::to_string(version % 10000));
}

TEST(ElfNeeded, ReadsTheDynamicSectionOfASharedLibrary) {
  std::vector<std::string> needed = pg::NeededLibraries(kSystemLibPq);
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libssl.so.3"), needed.end());
  // A missing file and a file that is not ELF both give an empty list rather than an error.
  EXPECT_TRUE(pg::NeededLibraries("/nonexistent").empty());
  EXPECT_TRUE(pg::NeededLibraries("/etc/hostname").empty());
}

std::string MappedFiles() {
  // Each line of /proc/self/maps ends with the path of the file mapped there, if any.
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

// A client library in a folder of its own brings the libraries it needs from that folder. Runs in a child
// process, where none of them is loaded yet.
TEST(ClientLibraryDeathTest, LoadsTheLibrariesItNeedsFromItsOwnFolderFirst) {
  const testing_support::ScratchFolder scratch("bedsore-libpq");
  const std::filesystem::path& folder = scratch.Path();
  // libpq and libldap are copied side by side, so a dependency loaded from the folder shows in the
  // maps under the folder's path.
  std::filesystem::copy_file(kSystemLibPq, folder / "libpq.so.5",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libldap-2.5.so.0", folder / "libldap-2.5.so.0",
                             std::filesystem::copy_options::overwrite_existing);
  // EXPECT_EXIT runs the block in a child, which exits with 0 only when both copies were mapped
  // from the scratch folder.
  EXPECT_EXIT(
      {
        pg::ClientLibrary library;
        library.SetVendorLib((folder / "libpq.so.5").string());
        library.Functions();
        const std::string maps = MappedFiles();
        const bool fromFolder = maps.find((folder / "libldap-2.5.so.0").string()) != std::string::npos &&
                                maps.find((folder / "libpq.so.5").string()) != std::string::npos;
        std::exit(fromFolder ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
