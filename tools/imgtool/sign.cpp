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

// The SHA-256 output length; both ways of signing take exactly this many digest bytes.
constexpr size_t kDigestLength = 32;
constexpr size_t kSignatureLength = 256;  // RSA-2048
// The size cap passed to read_file for the private key file.
constexpr size_t kPrivateKeyFileLimit = 64 * 1024;
// The DER DigestInfo of a SHA-256 digest, up to the digest itself.
constexpr uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
// The length of what a PKCS#1 v1.5 SHA-256 signature recovers to: the prefix above followed by the
// 32-byte digest; what_came_back compares against it.
constexpr size_t kDigestInfoLength = sizeof kSha256DigestInfo + kDigestLength;

// Deleters that free the OpenSSL objects made in this file on every return path.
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
    // Reads one byte at a time, so nothing past the newline is taken from the descriptor.
    char c;
    ssize_t n;
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') line->push_back(c);
    // A trailing CR is dropped, so "secret\r\n" gives "secret".
    if (!line->empty() && line->back() == '\r') line->pop_back();
    // End of file also ends the line; only a read error fails, and an empty first line gives an
    // empty phrase.
    return n >= 0;
}

// OpenSSL's pass phrase sources: pass:TEXT, env:VAR, file:PATH, fd:N, stdin.
bool pass_phrase(const std::string& source, std::string* phrase, std::string* error) {
    if (source == "stdin") {
        if (first_line(0, phrase)) return true;
        *error = "--passin stdin: " + std::string(std::strerror(errno));
        return false;
    }
    // Without a colon the kind is empty and falls through to the error at the end, so "pass" alone
    // is rejected while "pass:" gives an empty phrase.
    const size_t colon = source.find(':');
    const std::string kind = source.substr(0, colon == std::string::npos ? 0 : colon);
    const std::string rest = colon == std::string::npos ? "" : source.substr(colon + 1);
    if (kind == "pass") {
        *phrase = rest;
        return true;
    }
    if (kind == "env") {
        const char* value = std::getenv(rest.c_str());
        // An unset variable fails; a variable that is set but empty gives an empty phrase.
        if (!value) *error = "--passin env:" + rest + ": the variable is not set";
        if (value) *phrase = value;
        return value != nullptr;
    }
    if (kind == "file") {
        os::UniqueFd fd(::open(rest.c_str(), O_RDONLY));
        // The error text uses errno from whichever of open or read failed.
        if (fd.valid() && first_line(fd.get(), phrase)) return true;
        *error = "--passin file:" + rest + ": " + std::strerror(errno);
        return false;
    }
    if (kind == "fd") {
        char* end = nullptr;
        const long n = std::strtol(rest.c_str(), &end, 10);
        // All of rest must parse as a non-negative decimal, so "fd:3" reads descriptor 3 while
        // "fd:3x" and "fd:" fail.
        if (!rest.empty() && *end == '\0' && n >= 0 && first_line(static_cast<int>(n), phrase)) return true;
        *error = "--passin fd:" + rest + ": cannot be read";
        return false;
    }
    *error = "--passin '" + source + "': expected pass:TEXT, env:VAR, file:PATH, fd:N or stdin";
    return false;
}

// The pass phrase of an encrypted key: the one given, or asked once at the terminal. OpenSSL may
// ask more than once while it tries its decoders; the phrase is kept for them.
struct PassPhrase {
    std::string key_path;
    std::string phrase;
    // True once phrase holds the pass phrase to hand back, whether it came from --passin or from
    // the first prompt.
    bool known = false;
    bool asked = false;        // the key is encrypted
    bool no_terminal = false;  // and nobody can be asked
};

// An OpenSSL pem_password_cb: it copies up to size bytes of the phrase into buffer and returns the
// count, or returns -1 so that decoding fails.
int pass_phrase_callback(char* buffer, int size, int, void* data) {
    auto* p = static_cast<PassPhrase*>(data);
    p->asked = true;
    if (!p->known) {
        // /dev/tty is opened only to learn whether a terminal exists; EVP_read_pw_string does the
        // prompting. Without a terminal, no_terminal lets make_signer explain the failure.
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty < 0) {
            p->no_terminal = true;
            return -1;
        }
        ::close(tty);
        char typed[1024];
        const std::string prompt = "Enter the pass phrase of " + p->key_path + ":";
        // If the prompt fails, -1 is returned and known stays false.
        if (EVP_read_pw_string(typed, sizeof typed, prompt.c_str(), 0) != 0) return -1;
        p->phrase = typed;
        // The stack copy is wiped here; make_signer wipes the phrase string after decoding.
        OPENSSL_cleanse(typed, sizeof typed);
        p->known = true;
    }
    // A phrase longer than size is cut to size bytes.
    const int n = static_cast<int>(std::min<size_t>(p->phrase.size(), static_cast<size_t>(size)));
    std::memcpy(buffer, p->phrase.data(), static_cast<size_t>(n));
    return n;
}

// The public half's PEM text, checked as a switch would hold it.
bool public_half(EVP_PKEY* key, const std::string& path, PublicKey* half, std::string* error) {
    // The public key is written as PEM into a memory BIO, and public_key_from_text parses and
    // checks that text; the BIO's bytes are copied into a string before bio is freed.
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
    // in carries the digest to the child's standard input, and out carries its standard output
    // back.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
        *error = std::string("--sign-with: ") + std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // Child: the pipe ends become stdin and stdout, the original pipe descriptors are closed, and
    // the command runs through /bin/sh -c; exit status 127 if exec fails.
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
    // The parent keeps only the write end of in and the read end of out; having closed the child's
    // ends, its read sees end of file once the command closes its output.
    os::UniqueFd to(in[1]), from(out[0]);
    // After a failed fork the remaining pipe ends are still closed by the UniqueFd destructors.
    if (pid < 0) {
        *error = std::string("--sign-with: ") + std::strerror(errno);
        return false;
    }
    // A command that does not read the digest must not kill us with SIGPIPE: what it returns is
    // checked against the public half like any signature.
    struct sigaction ignore {
    }, previous{};
    // SIGPIPE is ignored only around the write, and the previous action is then restored.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    (void)!::write(to.get(), digest, kDigestLength);
    // Closing the write end gives the command end of input after the 32 digest bytes.
    to.reset();
    ::sigaction(SIGPIPE, &previous, nullptr);
    uint8_t buf[4096];
    ssize_t n;
    signature->clear();
    while ((n = ::read(from.get(), buf, sizeof buf)) > 0) signature->insert(signature->end(), buf, buf + n);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A nonzero exit or death by a signal fails; a signal is reported as 128 plus its number, so
    // SIGKILL (9) shows as 137.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "--sign-with: the command '" + command + "' failed (status " +
                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
        return false;
    }
    return true;
}

// What a signing command gave instead of a PKCS#1 v1.5 SHA-256 signature of the digest: its
// length, or what the key's public half recovers from it.
std::string what_came_back(const PublicKey& half, const uint8_t* digest, const std::vector<uint8_t>& signature) {
    // Checked from the plainest mistake on: wrong length, not recoverable with the public half,
    // the bare digest, a SHA-256 DigestInfo with another digest, and anything else.
    if (signature.size() != kSignatureLength)
        return "the command wrote " + std::to_string(signature.size()) + " bytes, not a " +
               std::to_string(kSignatureLength) + "-byte signature";
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(half.text.data(), static_cast<int>(half.text.size())));
    Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // With PKCS#1 padding, EVP_PKEY_verify_recover strips the padding and returns what was signed
    // without comparing it to the digest.
    std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    uint8_t recovered[kSignatureLength];
    size_t length = sizeof recovered;
    if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(context.get(), recovered, &length, signature.data(), signature.size()) != 1)
        return "its 256 bytes are not a PKCS#1 v1.5 signature made with the key of " + half.path +
               " (another key signed, or not with PKCS#1 v1.5 padding)";
    // Exactly 32 recovered bytes equal to the digest: the digest was padded without the DigestInfo
    // prefix.
    if (length == kDigestLength && std::memcmp(recovered, digest, kDigestLength) == 0)
        return "it signed the bare digest, not a PKCS#1 SHA-256 signature of it (openssl pkeyutl needs "
               "-pkeyopt digest:sha256)";
    // This runs only after the verifier has rejected the signature, so a DigestInfo of the right
    // length and prefix means the digest inside it differs.
    if (length == kDigestInfoLength && std::memcmp(recovered, kSha256DigestInfo, sizeof kSha256DigestInfo) == 0)
        return "it signed another digest than the one on its standard input";
    return "its signature holds " + std::to_string(length) +
           " bytes that are not a SHA-256 DigestInfo, not a PKCS#1 SHA-256 signature of this digest";
}

}  // namespace

// key is set for --sign and command for --sign-with; make_signer sets half in both cases.
class Signer {
  public:
    Key key;              // the private key, or none when a command signs
    std::string command;  // --sign-with
    PublicKey half;       // what the switch will verify with
};

// Signer is complete only in this file, so its deleter is defined here.
void SignerDeleter::operator()(Signer* signer) const { delete signer; }

// Built once, on the first call, and shared by every caller.
const std::vector<OptionSpec>& signer_option_specs() {
    static const std::vector<OptionSpec> specs = {
        {"--sign", true}, {"--passin", true}, {"--sign-with", true}, {"--key", true}};
    return specs;
}

// Only checks how the options combine; whether any way of signing was given at all is left to the
// caller, as cmd_resign does.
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

// With --sign-with only the public key is loaded here, and the command is run by each sign_digest
// call.
SignerPtr make_signer(const SignerOptions& options, std::string* error) {
    SignerPtr signer(new Signer);
    if (!options.command.empty()) {
        if (!load_public_key(options.public_key, &signer->half, error)) return nullptr;
        signer->command = options.command;
        return signer;
    }
    std::string bytes;
    if (!read_file(options.private_key, kPrivateKeyFileLimit, &bytes, error)) return nullptr;
    PassPhrase phrase;
    phrase.key_path = options.private_key;
    // With --passin the phrase is read up front and known is set, so the callback never prompts.
    if (!options.passin.empty() && !pass_phrase(options.passin, &phrase.phrase, error)) return nullptr;
    phrase.known = !options.passin.empty();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    // The callback may run more than once during decoding; a known phrase is returned each time.
    signer->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, pass_phrase_callback, &phrase));
    // The phrase is wiped whether or not decoding succeeded.
    OPENSSL_cleanse(phrase.phrase.data(), phrase.phrase.size());
    if (!signer->key) {
        // The most specific reason comes first: no terminal, then a key that asked for a phrase
        // which did not decrypt it, and otherwise text that is not a PEM private key.
        if (phrase.no_terminal)
            *error = options.private_key +
                     ": an encrypted key, and no terminal to ask for its pass phrase: give it with --passin "
                     "(pass:TEXT, env:VAR, file:PATH, fd:N or stdin)";
        else if (phrase.asked)
            *error = options.private_key + ": the pass phrase does not decrypt it";
        else
            *error = options.private_key + ": not a PEM private key";
        return nullptr;
    }
    // The public half is derived from the private key itself, so the check after signing tests the
    // key against its own public half.
    if (!public_half(signer->key.get(), options.private_key, &signer->half, error)) return nullptr;
    return signer;
}

// 256 for any signer whose public half has text, and 0 when that text is empty; resign compares
// the signature entry's length with this.
size_t signature_size(const Signer& signer) { return signer.half.text.empty() ? 0 : kSignatureLength; }

// RSASSA-PKCS1-v1_5 over the SHA-256 digest, then the switch's own check of it.
bool sign_digest(const Signer& signer, const uint8_t digest[kDigestLength], std::vector<uint8_t>* signature,
                 std::string* error) {
    // The first EVP_PKEY_sign call, with a null buffer, only yields the size; the second fills a
    // buffer of that size, which is then trimmed to the length actually written.
    if (signer.key) {
        std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new(signer.key.get(), nullptr));
        size_t size = 0;
        if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_sign(context.get(), nullptr, &size, digest, kDigestLength) != 1) {
            *error = signer.half.path + ": signing failed";
            return false;
        }
        signature->assign(size, 0);
        if (EVP_PKEY_sign(context.get(), signature->data(), &size, digest, kDigestLength) != 1) {
            *error = signer.half.path + ": signing failed";
            return false;
        }
        signature->resize(size);
    } else if (!run_signing_command(signer.command, digest, signature, error)) {
        return false;
    }
    // Every signature, from the key or from the command, is checked with the switch's verifier
    // before it is returned; a status of 0 means it verified, as in cmd_verify.
    CRYPTO_initialize();
    const int status = IMGSIGN_verifySignature(
        digest, kDigestLength, signature->data(), static_cast<int>(signature->size()),
        reinterpret_cast<const unsigned char*>(signer.half.text.data()), static_cast<int>(signer.half.text.size()));
    if (status == 0) return true;
    // With a local key a failure points at the key; with a command, what_came_back explains what
    // the command produced.
    if (signer.key) {
        *error = "the signature does not verify with " + signer.half.path +
                 "'s public half on the switch's verifier (status " + std::to_string(status) +
                 "): the key is damaged";
    } else {
        *error = "--sign-with: " + what_came_back(signer.half, digest, *signature);
    }
    return false;
}
