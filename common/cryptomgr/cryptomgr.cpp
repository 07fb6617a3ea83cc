/*
 * Implements the RSA manager returned by GetRSA on top of OpenSSL. A key text goes through
 * decodePem and then one of two decoders. decodePrivate undoes legacy PEM AES-256-CBC encryption
 * with a key derived from the configured pass phrase, checks the padding and parses PKCS #8.
 * decodePublic parses PKCS #1 DER. The manager's methods then run sign, verify or oaep on the
 * resulting Key. The manager keeps one key of its own, set by LoadPrivateKey or GenerateKeys, for
 * the cache-key methods and the two encoders; the other methods decode a key text on each call.
 */
#include "common/cryptomgr/cryptomgr.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <optional>
#include <vector>

#include "common/base/strings.h"

namespace common::cryptomgr {

// Owns one EVP_PKEY and frees it on destruction. Copying is deleted so the key is freed exactly
// once; sharing goes through KeyValue. isPrivate records which half was decoded, and
// VerifyDataWithPublicKeyInstance checks it.
class Key {
 public:
  Key(EVP_PKEY* pkey, bool isPrivate) : pkey_(pkey), private_(isPrivate) {}
  ~Key() { EVP_PKEY_free(pkey_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  EVP_PKEY* get() const { return pkey_; }
  bool isPrivate() const { return private_; }

 private:
  EVP_PKEY* pkey_;
  bool private_;
};

namespace {

// The only PEM types written, and the only ones the decoders accept; a block of any other type is
// refused.
constexpr std::string_view kPrivateType = "RSA PRIVATE KEY";
constexpr std::string_view kPublicType = "RSA PUBLIC KEY";
// For a 2048-bit key, 256 modulus bytes minus 66 leaves 190 plaintext bytes per OAEP block, the
// piece size Encrypt uses.
constexpr std::size_t kOaepOverhead = 66;  // twice the SHA-256 digest size plus 2

// Takes the oldest queued OpenSSL error and clears the rest, so that a later call does not report
// a stale one. The result is prefixed with what; with an empty queue the text reads unknown error.
Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error::Errorf("%s: %s", what, std::string(buf));
}

// One decoded block: type is the text between BEGIN and the closing dashes, and bytes is the
// Base64-decoded body.
struct PemBlock {
  std::string type;
  std::map<std::string, std::string> headers;
  std::string bytes;
  bool trailing = false;  // anything after the block
};

// Cuts the first line off s and returns it without its newline or a trailing carriage return;
// after the last line, s becomes empty.
std::string_view nextLine(std::string_view& s) {
  std::size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The first PEM block of text; nothing when there is none or it is malformed.
std::optional<PemBlock> decodePem(std::string_view text) {
  // BEGIN must start the text or start a line; otherwise the text counts as having no block.
  std::size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos || (begin > 0 && text[begin - 1] != '\n'))
    return std::nullopt;
  std::string_view s = text.substr(begin);
  std::string_view first = nextLine(s);
  // The first line is "-----BEGIN " (11 chars), then the type, then "-----" (5 chars), so it needs
  // at least 16 chars. For example, "RSA PUBLIC KEY" makes a 30-char line, and substr(11, 14)
  // yields the type.
  if (!base::HasSuffix(first, "-----") || first.size() < 16) return std::nullopt;
  PemBlock block;
  block.type = std::string(first.substr(11, first.size() - 16));
  // Headers, up to an empty line, only when the first line holds a colon.
  std::string_view probe = s;
  std::string_view line = nextLine(probe);
  if (line.find(':') != std::string_view::npos) {
    for (;;) {
      line = nextLine(s);
      // An empty line ends the headers. A line without a colon, or text that ends before the empty
      // line, makes the block malformed. A repeated header name keeps its last value.
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      block.headers[std::string(base::TrimSpace(line.substr(0, colon)))] =
          std::string(base::TrimSpace(line.substr(colon + 1)));
      if (s.empty()) return std::nullopt;
    }
  }
  std::string body;
  // The END line must name the same type as BEGIN; any other END line fails the decode rather than
  // closing the block.
  std::string end = "-----END " + block.type + "-----";
  for (;;) {
    if (s.empty()) return std::nullopt;
    line = nextLine(s);
    if (base::HasPrefix(line, "-----END ")) {
      if (base::TrimSpace(line) != end) return std::nullopt;
      break;
    }
    // Body lines are trimmed and concatenated, and the Base64 text is decoded only once the END
    // line is found.
    body += base::TrimSpace(line);
  }
  if (!base::Base64Decode(body, block.bytes)) return std::nullopt;
  // s holds what follows the END line's newline, so one final newline is allowed, but a second
  // block or a stray character sets trailing.
  block.trailing = !s.empty();
  return block;
}

// Writes BEGIN, then the headers as "name: value" lines followed by a blank line when there are
// any, then the Base64 body in 64-character lines, then END. This is the layout decodePem reads
// back.
std::string encodePem(std::string_view type,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view bytes) {
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\n";
  if (!headers.empty()) out += "\n";
  std::string b64 = base::Base64Encode(bytes);
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

// The AES-256 key of legacy PEM encryption: one MD5 round over pass phrase and salt.
std::vector<unsigned char> pemKey(const std::string& password, const unsigned char* salt) {
  std::vector<unsigned char> key(32);
  // EVP_BytesToKey reads an 8-byte salt, so only the first half of the 16-byte IV passed as salt
  // feeds the key.
  EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), salt,
                 reinterpret_cast<const unsigned char*>(password.data()),
                 static_cast<int>(password.size()), 1, key.data(), nullptr);
  return key;
}

// Accepts hex digits of either case; an odd length or a non-hex character returns false. For
// example, "0aFF" gives {0x0a, 0xff}.
bool hexDecode(std::string_view hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int a = nibble(hex[i]), b = nibble(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<unsigned char>(a << 4 | b));
  }
  return true;
}

// AES-256-CBC without OpenSSL's padding handling, so that the padding check is ours.
bool aes(bool encrypt, const std::vector<unsigned char>& key, const unsigned char* iv,
         const std::string& in, std::string& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  // With padding off, the input must be whole 16-byte blocks or the final step fails. Callers
  // therefore pad before encrypting and check the padding themselves after decrypting.
  bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  // 32 spare bytes cover anything OpenSSL may write past the input length; on success out is cut
  // to the n+m bytes actually produced.
  out.assign(in.size() + 32, '\0');
  int n = 0, m = 0;
  ok = ok && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(in.data()),
                              static_cast<int>(in.size())) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) out.resize(static_cast<std::size_t>(n + m));
  return ok;
}

// Whether the parts of a private key agree with each other.
bool keyIsConsistent(EVP_PKEY* pkey) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  // A context that cannot be created counts as inconsistent.
  bool ok = ctx != nullptr && EVP_PKEY_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Accepts only a lone private-key block with nothing after it, marked Proc-Type 4,ENCRYPTED, whose
// DEK-Info is AES-256-CBC plus a hex IV. The decrypted body must end in valid padding and hold a
// PKCS #8 RSA key that passes the consistency check. Format faults share one decode or decrypt
// message, while parse faults carry OpenSSL's reason.
base::Result<KeyValue> decodePrivate(const std::string& text, const std::string& password) {
  auto block = decodePem(text);
  if (!block || block->type != kPrivateType || block->trailing) {
    return std::unexpected(Error::New("failed to decode PEM block containing private key"));
  }
  const Error decryptError = Error::New("failed to decrypt PEM block containing private key");
  auto proc = block->headers.find("Proc-Type");
  auto dek = block->headers.find("DEK-Info");
  if (proc == block->headers.end() || proc->second != "4,ENCRYPTED" ||
      dek == block->headers.end()) {
    return std::unexpected(decryptError);
  }
  std::string_view info = dek->second;
  std::size_t comma = info.find(',');
  std::vector<unsigned char> iv;
  // An IV of 16 bytes means exactly 32 hex digits. A body that is empty or not made of whole
  // 16-byte blocks cannot be CBC output.
  if (comma == std::string_view::npos || info.substr(0, comma) != "AES-256-CBC" ||
      !hexDecode(info.substr(comma + 1), iv) || iv.size() != 16 || block->bytes.empty() ||
      block->bytes.size() % 16 != 0) {
    return std::unexpected(decryptError);
  }
  std::string plain;
  if (!aes(false, pemKey(password, iv.data()), iv.data(), block->bytes, plain))
    return std::unexpected(decryptError);
  // The last byte gives the pad length, 1 to 16, and every pad byte must equal it. For example, a
  // 1190-byte DER body was padded with ten bytes of value 10 to reach 1200.
  unsigned char pad = plain.empty() ? 0 : static_cast<unsigned char>(plain.back());
  if (pad == 0 || pad > 16 || pad > plain.size()) return std::unexpected(decryptError);
  for (std::size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != pad) return std::unexpected(decryptError);
  }
  plain.resize(plain.size() - pad);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(plain.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(plain.size()));
  if (p8 == nullptr) return std::unexpected(opensslError("x509: failed to parse private key"));
  EVP_PKEY* pkey = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (pkey == nullptr) return std::unexpected(opensslError("x509: failed to parse private key"));
  // Only RSA keys are accepted; a key of any other PKCS #8 algorithm is freed and refused.
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return std::unexpected(Error::New("x509: private key is not an RSA key"));
  }
  // A damaged key can still parse; its parts must agree (the primes, the modulus and the
  // exponents), or it would sign with a signature that fails verification. Such a key counts
  // as unreadable.
  if (!keyIsConsistent(pkey)) {
    EVP_PKEY_free(pkey);
    return std::unexpected(opensslError("x509: failed to parse private key"));
  }
  // From here on the Key owns pkey and frees it.
  return std::make_shared<const Key>(pkey, true);
}

// Parses the body as a PKCS #1 RSA public key. The parser must consume every byte, so extra DER
// data is refused. The error text is fixed, so the OpenSSL queue is cleared.
base::Result<KeyValue> decodePublic(const std::string& text) {
  auto block = decodePem(text);
  if (!block || block->type != kPublicType || block->trailing) {
    return std::unexpected(Error::New("failed to decode PEM block containing public key"));
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(block->bytes.size()));
  if (pkey == nullptr ||
      p != reinterpret_cast<const unsigned char*>(block->bytes.data()) + block->bytes.size()) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return std::unexpected(Error::New("failed to import public key"));
  }
  return std::make_shared<const Key>(pkey, false);
}

// The modulus length in bytes, e.g. 256 for a 2048-bit key; it bounds one OAEP block and one
// signature.
std::size_t modulusBytes(const Key& key) {
  return static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
}

// One RSA-OAEP block with SHA-256 and no label.
base::Result<std::string> oaep(bool encrypt, const Key& key, std::string_view in) {
  // Works on exactly one block. Encryption input may be at most the modulus size minus 66 bytes
  // and yields a full modulus-sized block. Decryption input must be one such block. Both OAEP and
  // MGF1 use SHA-256, and the other side must use the same.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  if (ctx == nullptr) return std::unexpected(opensslError("crypto/rsa"));
  bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
  // Sized to the modulus, the largest output in either direction; len comes back holding the real
  // length, and out is cut to it.
  std::string out(modulusBytes(key), '\0');
  std::size_t len = out.size();
  auto* src = reinterpret_cast<const unsigned char*>(in.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  ok = ok && (encrypt ? EVP_PKEY_encrypt(ctx, dst, &len, src, in.size())
                      : EVP_PKEY_decrypt(ctx, dst, &len, src, in.size())) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok)
    return std::unexpected(
        opensslError(encrypt ? "crypto/rsa: encryption error" : "crypto/rsa: decryption error"));
  out.resize(len);
  return out;
}

// PKCS #1 v1.5 over the SHA-256 digest of data, which is deterministic: the same key and data
// always give the same 256 bytes for a 2048-bit key, or 344 Base64 characters.
base::Result<std::string> sign(const Key& key, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx != nullptr &&
            EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  std::string sig(modulusBytes(key), '\0');
  std::size_t len = sig.size();
  ok = ok && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::unexpected(opensslError("crypto/rsa: signing error"));
  sig.resize(len);
  return sig;
}

// Returns an empty Error for a good signature. Any failure, a malformed signature included, gives
// one fixed message, and the OpenSSL queue is cleared.
Error verify(const Key& key, std::string_view sig, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx != nullptr &&
            EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok ? Error() : Error::New("crypto/rsa: verification error");
}

// cfg_ supplies the pass phrase for every private-key text that is read or written. privateKey_ is
// replaced only when a load or generation succeeds, so a failed LoadPrivateKey keeps the previous
// key.
class rsaManager : public CryptoMgr {
 public:
  explicit rsaManager(std::shared_ptr<const Config> cfg) : cfg_(std::move(cfg)) {}

  std::pair<std::string, Error> SignData(const std::string& data,
                                         const std::string& privateKey) const override {
    // The key text is decoded on every call, and the signature is returned in standard Base64.
    auto key = decodePrivate(privateKey, cfg_->Password);
    if (!key) return {"", key.error()};
    auto sig = sign(**key, data);
    if (!sig) return {"", sig.error()};
    return {base::Base64Encode(*sig), Error()};
  }

  Error VerifyDataWithPublicKeyInstance(const std::string& signature, const std::string& data,
                                        const KeyValue& publicKey) const override {
    // A null instance and an instance holding a private key are both refused before the signature
    // is decoded.
    if (!publicKey) return Error::New("Invalid public key");
    if (publicKey->isPrivate()) return Error::New("Invalid public key: not an RSA public key");
    std::string sig;
    if (!base::Base64Decode(signature, sig)) {
      return Error::Errorf("Failed to decode signature, %v", Error::New("illegal base64 data"));
    }
    return verify(*publicKey, sig, data);
  }

  Error VerifyDataWithPublicKeyString(const std::string& signature, const std::string& data,
                                      const std::string& publicKey) const override {
    auto key = decodePublic(publicKey);
    if (!key) return Error::Errorf("Invalid public key, %v", key.error());
    return VerifyDataWithPublicKeyInstance(signature, data, *key);
  }

  std::pair<KeyValue, Error> PrivateKeyInstance(const std::string& privateKey) const override {
    auto key = decodePrivate(privateKey, cfg_->Password);
    if (!key) return {nullptr, key.error()};
    return {*key, Error()};
  }

  std::pair<KeyValue, Error> PublicKeyInstance(const std::string& publicKey) const override {
    auto key = decodePublic(publicKey);
    if (!key) return {nullptr, key.error()};
    return {*key, Error()};
  }

  Error LoadPrivateKey(const std::string& privateKey) override {
    auto key = decodePrivate(privateKey, cfg_->Password);
    if (!key) return Error::Errorf("Failed to load private key, %v", key.error());
    privateKey_ = *key;
    return Error();
  }

  Error GenerateKeys() override {
    // A fresh 2048-bit key, so its OAEP pieces are 190 bytes.
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    if (pkey == nullptr) return opensslError("crypto/rsa: key generation failed");
    privateKey_ = std::make_shared<const Key>(pkey, true);
    return Error();
  }

  // Writes the key as PKCS #8 DER, pads it to whole blocks, and encrypts it with AES-256-CBC under
  // a random IV and the pass phrase. It then wraps the result in the headers decodePrivate
  // expects. The random IV makes each call's text differ while all of them decode to the same key.
  std::pair<std::string, Error> EncodePrivateKey() const override {
    if (!privateKey_) return {"", Error::New("Private key is nil")};
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(privateKey_->get());
    unsigned char* der = nullptr;
    int len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : -1;
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (len <= 0)
      return {"", Error::Errorf("Marshaling private key to bytes, %+v", opensslError("x509"))};
    std::string plain(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    unsigned char iv[16];
    if (RAND_bytes(iv, sizeof iv) != 1) {
      return {"", Error::Errorf("Encoding private key with AES256, %+v", opensslError("rand"))};
    }
    // Always adds 1 to 16 bytes; a length already a multiple of 16 gains a full block of 16s, so
    // the last byte always names the pad length.
    std::size_t pad = 16 - plain.size() % 16;
    plain.append(pad, static_cast<char>(pad));
    std::string cipher;
    if (!aes(true, pemKey(cfg_->Password, iv), iv, plain, cipher)) {
      return {"", Error::Errorf("Encoding private key with AES256, %+v", opensslError("aes"))};
    }
    // The IV goes into DEK-Info as 32 upper-case hex digits, which hexDecode reads back.
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : iv) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    return {encodePem(kPrivateType,
                      {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-256-CBC," + hex}}, cipher),
            Error()};
  }

  std::pair<std::string, Error> EncodePublicKey() const override {
    if (!privateKey_) return {"", Error::New("Private key is nil")};
    unsigned char* der = nullptr;
    // For an RSA key this writes PKCS #1 DER, the form decodePublic parses.
    int len = i2d_PublicKey(privateKey_->get(), &der);
    if (len <= 0) return {"", opensslError("x509")};
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return {encodePem(kPublicType, {}, bytes), Error()};
  }

  std::pair<std::string, Error> Encrypt(const std::string& plainText,
                                        const std::string& publicKey) const override {
    auto key = decodePublic(publicKey);
    if (!key) return {"", Error::Errorf("Invalid public key, %v", key.error())};
    // Using a do-while makes empty text still yield one block. For example, 600 bytes split into
    // pieces of 190, 190, 190 and 30, giving four 256-byte blocks that are joined and then
    // Base64-encoded.
    std::size_t piece = modulusBytes(**key) - kOaepOverhead;
    std::string joined;
    std::size_t pos = 0;
    do {
      auto block = oaep(true, **key, std::string_view(plainText).substr(pos, piece));
      if (!block) return {"", block.error()};
      joined += *block;
      pos += piece;
    } while (pos < plainText.size());
    return {base::Base64Encode(joined), Error()};
  }

  std::pair<std::string, Error> Decrypt(const std::string& cipherText,
                                        const std::string& privateKey) const override {
    std::string bytes;
    if (!base::Base64Decode(cipherText, bytes)) return {"", Error::New("illegal base64 data")};
    auto key = decodePrivate(privateKey, cfg_->Password);
    if (!key) return {"", key.error()};
    std::size_t k = modulusBytes(**key);
    // Input that fits one modulus is decrypted whole; longer input is cut every k bytes, so 1024
    // bytes become four 256-byte blocks whose plaintexts are joined in order.
    if (bytes.size() <= k) {
      auto plain = oaep(false, **key, bytes);
      if (!plain) return {"", plain.error()};
      return {*plain, Error()};
    }
    std::string joined;
    for (std::size_t pos = 0; pos < bytes.size(); pos += k) {
      auto plain = oaep(false, **key, std::string_view(bytes).substr(pos, k));
      if (!plain) return {"", plain.error()};
      joined += *plain;
    }
    return {joined, Error()};
  }

  // Uses the manager's own key, whose public half is enough for OAEP encryption. The text is not
  // split, so it must fit one block: at most the modulus size minus 66 bytes.
  std::pair<std::string, Error> EncryptWithCacheKey(const std::string& plainText) const override {
    if (!privateKey_) return {"", Error::New("Private key is nil")};
    auto block = oaep(true, *privateKey_, plainText);
    if (!block) return {"", block.error()};
    return {base::Base64Encode(*block), Error()};
  }

  // After Base64 decoding, the text must be exactly one OAEP block made with the manager's own
  // key.
  std::pair<std::string, Error> DecryptWithCacheKey(const std::string& cipherText) const override {
    if (!privateKey_) return {"", Error::New("Private key is nil")};
    std::string bytes;
    if (!base::Base64Decode(cipherText, bytes)) return {"", Error::New("illegal base64 data")};
    auto plain = oaep(false, *privateKey_, bytes);
    if (!plain) return {"", plain.error()};
    return {*plain, Error()};
  }

 private:
  KeyValue privateKey_;
  std::shared_ptr<const Config> cfg_;
};

}  // namespace

std::shared_ptr<CryptoMgr> GetRSA(std::shared_ptr<const Config> cfg) {
  // A null configuration is replaced by a default Config, so cfg_ is never null.
  return std::make_shared<rsaManager>(cfg ? std::move(cfg) : std::make_shared<const Config>());
}

}  // namespace common::cryptomgr
