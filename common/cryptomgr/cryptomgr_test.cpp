#include "common/cryptomgr/cryptomgr.h"

#include <gtest/gtest.h>

#include "common/base/file.h"
#include "tests/support/rsakeys.h"

namespace common::cryptomgr {
namespace {

class Keys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& k = testkeys::Keys::Get();
    privatePem_ = k.privatePem;
    publicPem_ = k.publicPem;
    expectedSig_ = k.expectedSig;
    unencryptedPem_ = k.unencryptedPem;
  }

  std::shared_ptr<CryptoMgr> manager(std::string pass = kPass) {
    return GetRSA(std::make_shared<const Config>(Config{std::move(pass)}));
  }

  static constexpr const char* kPass = testkeys::Keys::kPass;
  static inline std::string privatePem_;
  static inline std::string publicPem_;
  static inline std::string expectedSig_;
  static inline std::string unencryptedPem_;
};

TEST_F(Keys, SignsTheEmptyTextLikeTheCommandLine) {
  auto mgr = manager();
  auto [sig, err] = mgr->SignData("", privatePem_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(sig.size(), 344u);
  EXPECT_EQ(sig, expectedSig_);
  EXPECT_EQ(mgr->SignData("", privatePem_).first, sig);
  EXPECT_FALSE(mgr->VerifyDataWithPublicKeyString(sig, "", publicPem_));
  EXPECT_TRUE(mgr->VerifyDataWithPublicKeyString(sig, "x", publicPem_));
}

TEST_F(Keys, DecodingFailures) {
  struct {
    std::string pass, pem, want;
  } cases[] = {
      {kPass, unencryptedPem_, "failed to decrypt PEM block containing private key"},
      {kPass, privatePem_ + privatePem_, "failed to decode PEM block containing private key"},
      {kPass, privatePem_ + "x", "failed to decode PEM block containing private key"},
      {kPass, publicPem_, "failed to decode PEM block containing private key"},
      {kPass, "", "failed to decode PEM block containing private key"},
  };
  for (const auto& c : cases) {
    auto [sig, err] = manager(c.pass)->SignData("", c.pem);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(sig, "");
  }
  // A wrong pass phrase fails the padding check, or in rare cases (random padding that looks
  // valid) the key parser; either way nothing is signed.
  auto [wrongSig, wrongErr] = manager("wrongwrongwrong!")->SignData("", privatePem_);
  EXPECT_TRUE(wrongErr);
  EXPECT_EQ(wrongSig, "");
  EXPECT_EQ(manager()->Encrypt("x", privatePem_).second.message(),
            "Invalid public key, failed to decode PEM block containing public key");
  EXPECT_EQ(manager()->VerifyDataWithPublicKeyInstance("", "", nullptr).message(),
            "Invalid public key");
}

TEST_F(Keys, ADamagedKeyNeverSignsWrongly) {
  // One character of the encrypted body changed: CBC garbles a block of the key and flips bits
  // of the next, which often still parses. Such a key must be refused as unreadable rather
  // than sign with parts that do not agree; a change that leaves the key whole signs as before.
  const std::size_t begin = privatePem_.find("\n\n") + 2;
  const std::size_t end = privatePem_.find("-----END");
  auto mgr = manager();
  int refused = 0;
  // Every 29th position: each key that parses costs a full key check, so the loop samples.
  for (std::size_t i = begin; i < end; i += 29) {
    if (privatePem_[i] == '\n') continue;
    std::string damaged = privatePem_;
    damaged[i] = damaged[i] == 'A' ? 'B' : 'A';
    auto [sig, err] = mgr->SignData("", damaged);
    if (!err) {
      EXPECT_EQ(sig, expectedSig_) << "a damaged key signed at " << i - begin;
      continue;
    }
    ++refused;
    EXPECT_EQ(sig, "");
    const std::string m = err.message();
    EXPECT_TRUE(m == "failed to decode PEM block containing private key" ||
                m == "failed to decrypt PEM block containing private key" ||
                m.starts_with("x509: failed to parse private key"))
        << m;
  }
  EXPECT_GT(refused, 0);
}

TEST_F(Keys, EncryptsInPiecesAndDecryptsBack) {
  auto mgr = manager();
  for (std::size_t len : {0u, 190u, 191u, 600u}) {
    std::string text(len, 'q');
    auto [cipher, err] = mgr->Encrypt(text, publicPem_);
    ASSERT_FALSE(err);
    std::size_t blocks = len <= 190 ? 1 : (len + 189) / 190;
    EXPECT_EQ(cipher.size(), (blocks * 256 + 2) / 3 * 4) << len;
    auto [plain, err2] = mgr->Decrypt(cipher, privatePem_);
    ASSERT_FALSE(err2) << err2.message();
    EXPECT_EQ(plain, text);
  }
}

TEST_F(Keys, OwnKeyRoundTrip) {
  auto mgr = manager();
  EXPECT_EQ(mgr->EncryptWithCacheKey("x").second.message(), "Private key is nil");
  EXPECT_EQ(mgr->DecryptWithCacheKey("x").second.message(), "Private key is nil");
  EXPECT_EQ(mgr->EncodePrivateKey().second.message(), "Private key is nil");
  ASSERT_FALSE(mgr->LoadPrivateKey(privatePem_));
  auto [pub, e1] = mgr->EncodePublicKey();
  ASSERT_FALSE(e1);
  EXPECT_EQ(pub, publicPem_);
  auto [priv, e2] = mgr->EncodePrivateKey();
  ASSERT_FALSE(e2);
  auto [sig, e3] = manager()->SignData("", priv);
  ASSERT_FALSE(e3);
  EXPECT_EQ(sig, expectedSig_);
  auto [cipher, e4] = mgr->EncryptWithCacheKey("secret");
  ASSERT_FALSE(e4);
  EXPECT_EQ(mgr->DecryptWithCacheKey(cipher).first, "secret");
  EXPECT_TRUE(mgr->LoadPrivateKey("junk"));
  EXPECT_EQ(mgr->DecryptWithCacheKey(cipher).first, "secret");  // the key stays as it was
}

}  // namespace
}  // namespace common::cryptomgr
