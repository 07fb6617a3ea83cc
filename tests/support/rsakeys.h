// An RSA key pair made with the openssl command line, not with the code under test, once per
// test program: the private key as PKCS #8 bytes in an "RSA PRIVATE KEY" block with legacy
// AES-256-CBC encryption under kPass, as the agent hands it over.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/tempfolder.h"

namespace testkeys {

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

struct Keys {
  static constexpr const char* kPass = "0123456789abcdef";
  std::string privatePem;      // encrypted under kPass
  std::string publicPem;       // PKCS #1
  std::string expectedSig;     // Base64 of the SHA-256 signature of zero bytes
  std::string unencryptedPem;  // the same private key without encryption

  static const Keys& Get() {
    static const Keys made = Make();
    return made;
  }

 private:
  static Keys Make() {
    const testfiles::TempFolder folder("tovrin-keys");
    const std::string d = folder.Path();
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
        "/plain.pem 2>/dev/null");
    run("openssl pkcs8 -topk8 -nocrypt -in " + d + "/plain.pem -outform DER -out " + d + "/k8.der");
    const std::string iv = "00112233445566778899AABBCCDDEEFF";
    std::string derived =
        run("openssl enc -aes-256-cbc -md md5 -P -pass pass:" + std::string(kPass) +
            " -S 0011223344556677 2>/dev/null");
    std::string key = derived.substr(derived.find("key=") + 4, 64);
    std::string body = run("openssl enc -aes-256-cbc -K " + key + " -iv " + iv + " -in " + d +
                           "/k8.der | base64 -w64");
    Keys k;
    k.privatePem =
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC," + iv +
        "\n\n" + body + "-----END RSA PRIVATE KEY-----\n";
    k.publicPem = run("openssl rsa -in " + d + "/plain.pem -RSAPublicKey_out 2>/dev/null");
    k.expectedSig = run("openssl dgst -sha256 -sign " + d + "/plain.pem </dev/null | base64 -w0");
    std::string plainBody = run("openssl rsa -in " + d +
                                "/plain.pem -traditional -outform DER 2>/dev/null | base64 -w64");
    k.unencryptedPem =
        "-----BEGIN RSA PRIVATE KEY-----\n" + plainBody + "-----END RSA PRIVATE KEY-----\n";
    return k;
  }
};

}  // namespace testkeys
