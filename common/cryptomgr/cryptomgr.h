// RSA key handling: PKCS #1 v1.5 signatures and OAEP encryption over SHA-256, and PEM texts of
// keys, the private key protected by legacy PEM encryption with the configured pass phrase.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/base/error.h"

namespace common::cryptomgr {

using base::Error;

struct Config {
  std::string Password;  // the pass phrase of private-key texts
};

// A decoded key; which half it holds decides what it can be used for.
class Key;
using KeyValue = std::shared_ptr<const Key>;

class CryptoMgr {
 public:
  virtual ~CryptoMgr() = default;
  virtual std::pair<std::string, Error> Decrypt(const std::string& cipherText,
                                                const std::string& privateKey) const = 0;
  virtual std::pair<std::string, Error> DecryptWithCacheKey(
      const std::string& cipherText) const = 0;
  virtual std::pair<std::string, Error> EncodePrivateKey() const = 0;
  virtual std::pair<std::string, Error> EncodePublicKey() const = 0;
  virtual std::pair<std::string, Error> Encrypt(const std::string& plainText,
                                                const std::string& publicKey) const = 0;
  virtual std::pair<std::string, Error> EncryptWithCacheKey(const std::string& plainText) const = 0;
  virtual Error GenerateKeys() = 0;
  virtual Error LoadPrivateKey(const std::string& privateKey) = 0;
  virtual std::pair<KeyValue, Error> PrivateKeyInstance(const std::string& privateKey) const = 0;
  virtual std::pair<KeyValue, Error> PublicKeyInstance(const std::string& publicKey) const = 0;
  virtual std::pair<std::string, Error> SignData(const std::string& data,
                                                 const std::string& privateKey) const = 0;
  virtual Error VerifyDataWithPublicKeyInstance(const std::string& signature,
                                                const std::string& data,
                                                const KeyValue& publicKey) const = 0;
  virtual Error VerifyDataWithPublicKeyString(const std::string& signature, const std::string& data,
                                              const std::string& publicKey) const = 0;
};

// A new manager with that configuration and no key of its own.
std::shared_ptr<CryptoMgr> GetRSA(std::shared_ptr<const Config> cfg);

}  // namespace common::cryptomgr
