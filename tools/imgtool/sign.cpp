// The private-key half of signing: only release tools ever hold a private key, or
// reach one through a command (an HSM behind openssl pkeyutl, for instance).
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/crypto_init.h"
#include "imgtool.h"
#include "os/unique_fd.h"
#include "security/imgsign_primitives.h"

namespace {

constexpr int kDigestLength = 32;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct ContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// The first line of a descriptor, as OpenSSL's -passin fd: and file: read it.
bool first_line(int fd, std::string* line) {
    char c;
    ssize_t n;
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') line->push_back(c);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return n >= 0;
}

// OpenSSL's pass phrase sources: pass:TEXT, env:VAR, file:PATH, fd:N.
bool pass_phrase(const std::string& source, std::string* phrase, std::string* error) {
    const size_t colon = source.find(':');
    const std::string kind = source.substr(0, colon == std::string::npos ? 0 : colon);
    const std::string rest = colon == std::string::npos ? "" : source.substr(colon + 1);
    if (kind == "pass") {
        *phrase = rest;
        return true;
    }
    if (kind == "env") {
        const char* value = std::getenv(rest.c_str());
        if (!value) *error = "--passin env:" + rest + ": the variable is not set";
        if (value) *phrase = value;
        return value != nullptr;
    }
    if (kind == "file") {
        os::UniqueFd fd(::open(rest.c_str(), O_RDONLY));
        if (fd.valid() && first_line(fd.get(), phrase)) return true;
        *error = "--passin file:" + rest + ": " + std::strerror(errno);
        return false;
    }
    if (kind == "fd") {
        char* end = nullptr;
        const long n = std::strtol(rest.c_str(), &end, 10);
        if (!rest.empty() && *end == '\0' && n >= 0 && first_line(static_cast<int>(n), phrase)) return true;
        *error = "--passin fd:" + rest + ": cannot be read";
        return false;
    }
    *error = "--passin '" + source + "': expected pass:TEXT, env:VAR, file:PATH or fd:N";
    return false;
}

// The public half's PEM text, checked as a switch would hold it.
bool public_half(EVP_PKEY* key, const std::string& path, PublicKey* half, std::string* error) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        *error = path + ": its public half cannot be written";
        return false;
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return public_key_from_text(path, std::string(data, static_cast<size_t>(n)), half, error);
}

// Runs the command with the digest on its standard input; its standard output is the signature.
bool run_signing_command(const std::string& command, const uint8_t* digest, std::vector<uint8_t>* signature,
                         std::string* error) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
        *error = std::string("--sign-with: ") + std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    os::UniqueFd to(in[1]), from(out[0]);
    if (pid < 0) {
        *error = std::string("--sign-with: ") + std::strerror(errno);
        return false;
    }
    // A command that does not read the digest must not kill us with SIGPIPE: what it returns is
    // checked against the public half like any signature.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    (void)!::write(to.get(), digest, kDigestLength);
    to.reset();
    ::sigaction(SIGPIPE, &previous, nullptr);
    uint8_t buf[4096];
    ssize_t n;
    signature->clear();
    while ((n = ::read(from.get(), buf, sizeof buf)) > 0) signature->insert(signature->end(), buf, buf + n);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "--sign-with: the command '" + command + "' failed (status " +
                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
        return false;
    }
    return true;
}

}  // namespace

class Signer {
  public:
    Key key;              // the private key, or none when a command signs
    std::string command;  // --sign-with
    PublicKey half;       // what the switch will verify with
};

void SignerDeleter::operator()(Signer* signer) const { delete signer; }

const std::vector<OptionSpec>& signer_option_specs() {
    static const std::vector<OptionSpec> specs = {
        {"--sign", true}, {"--passin", true}, {"--sign-with", true}, {"--key", true}};
    return specs;
}

bool signer_options(const CommandLine& line, SignerOptions* options, std::string* error) {
    options->private_key = line.value("--sign");
    options->passin = line.value("--passin");
    options->command = line.value("--sign-with");
    options->public_key = line.value("--key");
    if (!options->private_key.empty() && !options->command.empty()) {
        *error = "--sign and --sign-with exclude each other";
        return false;
    }
    if (!options->command.empty() && options->public_key.empty()) {
        *error = "--sign-with needs --key PUBLIC.pem, the public half of the key that signs";
        return false;
    }
    if (options->command.empty() && !options->public_key.empty()) {
        *error = "--key goes with --sign-with";
        return false;
    }
    if (!options->passin.empty() && options->private_key.empty()) {
        *error = "--passin goes with --sign";
        return false;
    }
    return true;
}

SignerPtr make_signer(const SignerOptions& options, std::string* error) {
    SignerPtr signer(new Signer);
    if (!options.command.empty()) {
        if (!load_public_key(options.public_key, &signer->half, error)) return nullptr;
        signer->command = options.command;
        return signer;
    }
    std::string bytes;
    if (!read_file(options.private_key, &bytes, error)) return nullptr;
    std::string phrase;
    if (!options.passin.empty() && !pass_phrase(options.passin, &phrase, error)) return nullptr;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    // Without --passin, OpenSSL asks at the terminal, once, when the key is encrypted.
    signer->key.reset(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, options.passin.empty() ? nullptr : phrase.data()));
    if (!signer->key) {
        *error = options.private_key + ": not a PEM private key, or the pass phrase is wrong";
        return nullptr;
    }
    if (!public_half(signer->key.get(), options.private_key, &signer->half, error)) return nullptr;
    return signer;
}

size_t signature_size(const Signer& signer) { return signer.half.text.empty() ? 0 : 256; }

// RSASSA-PKCS1-v1_5 over the SHA-256 digest of the data, then the switch's own check of it.
bool sign_payload(const Signer& signer, const uint8_t* data, size_t length, std::vector<uint8_t>* signature,
                  std::string* error) {
    uint8_t digest[kDigestLength];
    unsigned int digest_length = 0;
    if (EVP_Digest(data, length, digest, &digest_length, EVP_sha256(), nullptr) != 1) {
        *error = "SHA-256 of the payload failed";
        return false;
    }
    if (signer.key) {
        std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new(signer.key.get(), nullptr));
        size_t size = 0;
        if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_sign(context.get(), nullptr, &size, digest, sizeof digest) != 1) {
            *error = signer.half.path + ": signing failed";
            return false;
        }
        signature->assign(size, 0);
        if (EVP_PKEY_sign(context.get(), signature->data(), &size, digest, sizeof digest) != 1) {
            *error = signer.half.path + ": signing failed";
            return false;
        }
        signature->resize(size);
    } else if (!run_signing_command(signer.command, digest, signature, error)) {
        return false;
    }
    CRYPTO_initialize();
    const int status = IMGSIGN_verifySignature(
        digest, kDigestLength, signature->data(), static_cast<int>(signature->size()),
        reinterpret_cast<const unsigned char*>(signer.half.text.data()), static_cast<int>(signer.half.text.size()));
    if (status != 0) {
        *error = "the signature does not verify with " + signer.half.path +
                 "'s public half on the switch's verifier (status " + std::to_string(status) +
                 "): the key is damaged or the signer used another key";
        return false;
    }
    return true;
}
