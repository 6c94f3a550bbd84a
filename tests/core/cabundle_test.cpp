/*
 * Checks that probeCaBundle returns the first path in its list that loads as a CA bundle, or no
 * value when none does, and pins the size and three entries of caBundleCandidates. The tests that
 * need real certificates borrow the system's bundle and are skipped where it cannot be read.
 */
#include "core/cabundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/tempdir.h"

namespace kv {
namespace {

const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

TEST(CaBundle, FirstCandidateThatLoadsWins) {
  if (access(kSystemBundle, R_OK) != 0) GTEST_SKIP() << "no system CA bundle";
  test::TempDir tmp;
  std::ofstream(tmp.sub("empty.pem")) << "no certificate in here\n";
  ::mkdir(tmp.sub("dir.pem").c_str(), 0755);
  std::filesystem::copy_file(kSystemBundle, tmp.sub("good.pem"));
  std::filesystem::copy_file(kSystemBundle, tmp.sub("later.pem"));
  // A missing file, a text without certificates and a directory are passed over. later.pem would
  // load too, so the result shows that order decides.
  auto got = probeCaBundle({tmp.sub("missing.pem"), tmp.sub("empty.pem"), tmp.sub("dir.pem"),
                            tmp.sub("good.pem"), tmp.sub("later.pem")});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, tmp.sub("good.pem"));
}

TEST(CaBundle, LinkToABundleIsKept) {
  if (access(kSystemBundle, R_OK) != 0) GTEST_SKIP() << "no system CA bundle";
  test::TempDir tmp;
  ASSERT_EQ(::symlink(kSystemBundle, tmp.sub("link.pem").c_str()), 0);
  // The path comes back as given, not resolved to the link's target.
  EXPECT_EQ(probeCaBundle({tmp.sub("link.pem")}), tmp.sub("link.pem"));
}

TEST(CaBundle, NothingLoadsGivesNoValue) {
  test::TempDir tmp;
  // The PEM frame alone is not enough: its content must be a certificate.
  std::ofstream(tmp.sub("junk.pem"))
      << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(probeCaBundle({tmp.sub("nope.pem"), tmp.sub("junk.pem")}), std::nullopt);
  EXPECT_EQ(probeCaBundle({}), std::nullopt);
}

TEST(CaBundle, CandidateListIsTheUsualElevenFiles) {
  ASSERT_EQ(caBundleCandidates().size(), 11u);
  EXPECT_EQ(caBundleCandidates()[0], "/etc/pki/tls/certs/ca-bundle.crt");
  EXPECT_EQ(caBundleCandidates()[1], "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(caBundleCandidates()[10], "/usr/local/etc/openssl/cert.pem");
}

}  // namespace
}  // namespace kv
