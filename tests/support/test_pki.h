#pragma once
// Certificates for tests of TLS, made at test time with the openssl command in a folder of
// their own: a test CA, a server certificate that it signed, and self-signed certificates
// such as a device on a LAN presents. Every server certificate names 127.0.0.1, ::1 and
// localhost, so that a fake on loopback passes the host-name check.

#include <string>

#include "temp_dir.h"

class TestPki {
  public:
    struct KeyPair {
        std::string strCertFile;  // PEM
        std::string strKeyFile;   // PEM, unencrypted
    };

    // Makes the CA, one server certificate signed by it and one self-signed certificate.
    // Raises std::runtime_error with openssl's output when a command fails.
    TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& Folder() const { return dir.Path(); }
    // The test CA's certificate: a file of extra trust anchors.
    const std::string& CaCertFile() const { return strCaCert; }
    // Signed by the test CA.
    const KeyPair& Server() const { return server; }
    const KeyPair& SelfSigned() const { return selfSigned; }

    // Another certificate with a fresh key: signed by the test CA, or self-signed (a device
    // whose key changed). `name` makes the file names; it must be new. `address`, a numeric
    // IPv4 address, is named as well (a server reached over an interface of its own).
    KeyPair MakeServer(const std::string& name, const std::string& address = "");
    KeyPair MakeSelfSigned(const std::string& name);

    // The SHA-256 of the certificate's public key (its DER SubjectPublicKeyInfo) as
    // "sha256//<base64>", worked out by the openssl command.
    std::string PublicKeyPin(const std::string& certFile) const;

  private:
    // Runs a shell command line in the folder; raises with its output when it fails.
    std::string Run(const std::string& command) const;
    std::string NewKeyArguments(const std::string& keyFile) const;

    TempDir dir;
    std::string strCaCert;
    std::string strCaKey;
    KeyPair server;
    KeyPair selfSigned;
};
