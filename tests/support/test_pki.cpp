/*
 * Makes keys and certificates by running openssl command lines through a shell inside the
 * temporary folder. The constructor creates the CA first, then the extension file, then a server
 * certificate that needs both. Later certificates reuse the same CA files, and a failing command
 * surfaces as an exception that carries its output.
 */
#include "test_pki.h"

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// Names every address a fake on loopback may be reached at.
constexpr const char* kServerNames = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1";
// Goes into the extension file after the names, one setting a line. CA:FALSE and serverAuth limit
// the certificate to identifying a server.
constexpr const char* kServerUse =
    "basicConstraints=CA:FALSE\n"
    "keyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=serverAuth\n"
    "authorityKeyIdentifier=keyid\n";

struct PipeClose {
    void operator()(FILE* pipe) const { pclose(pipe); }
};

}  // namespace

TestPki::TestPki() {
    strCaCert = dir / "ca.pem";
    strCaKey = dir / "ca.key";
    // The output name is relative because Run changes into the folder first; MakeServer relies on
    // the names ca.pem and ca.key when it signs.
    Run("openssl req -x509 " + NewKeyArguments(strCaKey) + " -out ca.pem -days 3" +
        " -subj '/CN=tarnwell test CA'" + " -addext basicConstraints=critical,CA:TRUE" +
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    WriteTextFile(dir / "server.ext", std::string(kServerNames) + "\n" + kServerUse);
    server = MakeServer("server");
    selfSigned = MakeSelfSigned("self");
}

// Shared by the CA, signed and self-signed commands. The -nodes option leaves the key unencrypted,
// so openssl does not stop to ask for a passphrase.
std::string TestPki::NewKeyArguments(const std::string& keyFile) const {
    // P-256 keys: made in milliseconds, where RSA keys would slow every test that needs one.
    return "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + keyFile + "'";
}

TestPki::KeyPair TestPki::MakeServer(const std::string& name, const std::string& address) {
    KeyPair pair{dir / (name + ".pem"), dir / (name + ".key")};
    const std::string request = dir / (name + ".csr");
    std::string extensions = "server.ext";
    if (!address.empty()) {
        extensions = name + ".ext";
        WriteTextFile(dir / extensions,
                      std::string(kServerNames) + ",IP:" + address + "\n" + kServerUse);
    }
    Run("openssl req -new " + NewKeyArguments(pair.strKeyFile) + " -out '" + request +
        "' -subj '/CN=localhost'");
    // Extensions are supplied at signing, since the request above carries none. The CA's serial
    // file is created when it does not exist yet.
    Run("openssl x509 -req -in '" + request + "' -CA ca.pem -CAkey ca.key -CAcreateserial" +
        " -days 3 -extfile '" + extensions + "' -out '" + pair.strCertFile + "'");
    return pair;
}

TestPki::KeyPair TestPki::MakeSelfSigned(const std::string& name) {
    KeyPair pair{dir / (name + ".pem"), dir / (name + ".key")};
    Run("openssl req -x509 " + NewKeyArguments(pair.strKeyFile) + " -out '" + pair.strCertFile +
        "' -days 3 -subj '/CN=" + name + "' -addext " + kServerNames);
    return pair;
}

// Extracts the public key, converts it to DER, hashes it and encodes the hash on one line. A
// relative path is resolved inside the temporary folder.
std::string TestPki::PublicKeyPin(const std::string& certFile) const {
    std::string base64 = Run("openssl x509 -in '" + certFile +
                             "' -pubkey -noout | openssl pkey -pubin -outform der"
                             " | openssl dgst -sha256 -binary | openssl enc -base64 -A");
    while (!base64.empty() && (base64.back() == '\n' || base64.back() == '\r')) base64.pop_back();
    // A pipeline's status is its last command's: a failure earlier shows as other output.
    if (base64.size() != 44 || base64.back() != '=') {
        throw std::runtime_error("openssl gave no key hash for " + certFile + ": " + base64);
    }
    return "sha256//" + base64;
}

// The braces make the redirection cover all commands of a pipeline, so error messages land in the
// returned text too.
std::string TestPki::Run(const std::string& command) const {
    // The folder is ours (mkdtemp) and the names are the test's own: nothing from outside
    // reaches the shell.
    const std::string line = "cd '" + dir.Path() + "' && { " + command + "; } 2>&1";
    std::unique_ptr<FILE, PipeClose> pipe(popen(line.c_str(), "r"));
    if (!pipe) throw std::runtime_error("cannot run openssl");
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, n);
    // release() gives up ownership before the explicit close, which is needed for the exit status;
    // otherwise the deleter would close the pipe a second time.
    int status = pclose(pipe.release());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("openssl failed: " + command + "\n" + output);
    }
    return output;
}
