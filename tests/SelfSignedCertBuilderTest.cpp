// Self-signed certificates: the extension values options produce, and built certificates read
// back both with the library and with OpenSSL. Key generation dominates, so each kind of build
// is made once per process and shared.
#include "OpenSSLPtr.hpp"
#include "support/Expectations.hpp"

#include <foundation/certificates/Encodings.hpp>
#include <foundation/certificates/Exceptions.hpp>
#include <foundation/certificates/PKCS12Certificate.hpp>
#include <foundation/certificates/SelfSignedCertBuilder.hpp>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <regex>
#include <typeinfo>

namespace fc = foundation::certificates;
using fc::ByteArray;
using fc::SelfSignedCertBuilder;
using KeyUsage = fc::X509Certificate::KeyUsage;

namespace {

const std::set<KeyUsage> kAllKeyUsages{
    KeyUsage::DigitalSignature, KeyUsage::NonRepudiation, KeyUsage::KeyEncipherment,
    KeyUsage::DataEncipherment, KeyUsage::KeyAgreement,   KeyUsage::KeyCertSign,
    KeyUsage::CRLSign,          KeyUsage::EncipherOnly,   KeyUsage::DecipherOnly};
const std::string kDefaultKeyUsage = "critical,cRLSign,digitalSignature,keyCertSign";
const std::string kDefaultExtendedKeyUsage = "critical,clientAuth,codeSigning,serverAuth";
const std::string kDefaultSubjectAltName =
    "DNS:0:0:0:0:0:0:0:1,DNS:127.0.0.1,DNS:::1,DNS:localhost,IP:0:0:0:0:0:0:0:1,IP:127.0.0.1";

TEST(SelfSignedCertBuilderValues, DefaultsAndAdditionsAreCriticalSetsInByteOrder) {
    SelfSignedCertBuilder builder;
    EXPECT_EQ(builder.makeBasicConstraints(), "critical,CA:TRUE");
    EXPECT_EQ(builder.makeKeyUsage(), kDefaultKeyUsage);
    EXPECT_EQ(builder.makeExtendedKeyUsage(), kDefaultExtendedKeyUsage);
    EXPECT_EQ(builder.makeSubjectAlternativeName("localhost"), kDefaultSubjectAltName);
    EXPECT_EQ(builder.makeSubjectAlternativeName("devbox"), "DNS:devbox");
    EXPECT_EQ(builder.makeSubjectAlternativeName("Localhost"), "DNS:Localhost");

    builder.withAdditionalKeyUsage({KeyUsage::NonRepudiation});
    EXPECT_EQ(builder.makeKeyUsage(), kDefaultKeyUsage + ",nonRepudiation");
    builder.withAdditionalKeyUsage(kAllKeyUsages);
    EXPECT_EQ(builder.makeKeyUsage(),
              "critical,cRLSign,dataEncipherment,decipherOnly,digitalSignature,encipherOnly,"
              "keyAgreement,keyCertSign,keyEncipherment,nonRepudiation");
    builder.withAdditionalKeyUsage({});
    EXPECT_EQ(builder.makeKeyUsage(), kDefaultKeyUsage);

    builder.withAdditionalExtendedKeyUsage({"OCSPSigning"});
    EXPECT_EQ(builder.makeExtendedKeyUsage(),
              "critical,OCSPSigning,clientAuth,codeSigning,serverAuth");
    // Sets replace each other rather than merge, and a "critical" element is dropped.
    builder.withAdditionalExtendedKeyUsage({"critical", "timeStamping"});
    EXPECT_EQ(builder.makeExtendedKeyUsage(), kDefaultExtendedKeyUsage + ",timeStamping");

    builder.withAdditionalSubjectAltNames({"DNS:localhost"});
    EXPECT_EQ(builder.makeSubjectAlternativeName("localhost"), kDefaultSubjectAltName);
    builder.withAdditionalSubjectAltNames({"IP:10.0.0.1", "DNS:devbox", "DNS:a.test"});
    EXPECT_EQ(builder.makeSubjectAlternativeName("devbox"), "DNS:a.test,DNS:devbox,IP:10.0.0.1");
}

std::uint64_t serialOf(const SelfSignedCertBuilder& builder) {
    const fc::ASN1_INTEGERUPtr serial = builder.makeSerialNumber();
    std::uint64_t value = 0;
    EXPECT_EQ(ASN1_INTEGER_get_uint64(&value, serial.get()), 1) << "negative or over 64 bits";
    return value;
}

TEST(SelfSignedCertBuilderValues, ValidityPeriodAndSerialNumber) {
    SelfSignedCertBuilder builder;
    EXPECT_NO_THROW(builder.withValidityPeriod(1));
    EXPECT_NO_THROW(builder.withValidityPeriod(397));
    for (const unsigned int days : {0u, 398u, UINT_MAX}) {
        EXPECT_THROW_MSG(builder.withValidityPeriod(days), fc::X509CertificateException,
                         "Certificate validity period must be within the range of 1 and 397 days.");
    }
    EXPECT_NE(serialOf(builder), serialOf(builder));  // random per call
    for (const unsigned long long serial : {0ull, 42ull, ULLONG_MAX}) {
        builder.withSerialNumber(serial);
        EXPECT_EQ(serialOf(builder), serial);
    }
}

// NID, critical, X509V3_EXT_print text.
using Extension = std::tuple<int, bool, std::string>;

std::vector<Extension> extensionsOf(const X509* x) {
    std::vector<Extension> result;
    for (int i = 0; i < X509_get_ext_count(x); ++i) {
        X509_EXTENSION* extension = X509_get_ext(x, i);
        const fc::BIOUPtr bio = fc::makeBIOUPtr(BIO_new(BIO_s_mem()));
        X509V3_EXT_print(bio.get(), extension, 0, 0);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        result.emplace_back(OBJ_obj2nid(X509_EXTENSION_get_object(extension)),
                            X509_EXTENSION_get_critical(extension) == 1,
                            std::string(data, static_cast<std::size_t>(length)));
    }
    return result;
}

const std::vector<Extension> kDefaultExtensions{
    {NID_subject_alt_name, false,
     "DNS:0:0:0:0:0:0:0:1, DNS:127.0.0.1, DNS:::1, DNS:localhost, IP Address:0:0:0:0:0:0:0:1, IP "
     "Address:127.0.0.1"},
    {NID_basic_constraints, true, "CA:TRUE"},
    {NID_key_usage, true, "Digital Signature, Certificate Sign, CRL Sign"},
    {NID_ext_key_usage, true,
     "TLS Web Client Authentication, Code Signing, TLS Web Server Authentication"},
};

// The validity period has the length in days and starts (or, with endsNow, ends) now.
void expectValidity(const fc::X509Certificate& certificate, int days, bool endsNow) {
    const auto from = certificate.getValidNotBeforeTimePoint();
    const auto to = certificate.getValidNotAfterTimePoint();
    EXPECT_EQ(to - from, std::chrono::hours(24 * days));
    EXPECT_LE(std::chrono::abs(std::chrono::system_clock::now() - (endsNow ? to : from)),
              std::chrono::minutes(1));
}

// With a passphrase given, OpenSSL's default callback uses it rather than prompting.
fc::EVP_PKEYUPtr readKey(const std::string& pem, const char* passphrase) {
    const fc::BIOUPtr bio =
        fc::makeBIOUPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    auto key = fc::makeEVP_PKEYUPtr(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(passphrase)));
    ERR_clear_error();
    return key;
}

// Whether the DER holds the bytes, e.g. an object identifier with its value.
bool contains(const ByteArray& der, const ByteArray& bytes) {
    return std::search(der.begin(), der.end(), bytes.begin(), bytes.end()) != der.end();
}

// One build's results, with the certificate as an OpenSSL object of its own.
struct Built {
    explicit Built(std::pair<fc::X509Certificate, std::string> built)
        : certificate(std::move(built.first)), keyPEM(std::move(built.second)) {}
    explicit Built(std::pair<fc::X509Certificate, ByteArray> built)
        : certificate(std::move(built.first)), pkcs12(std::move(built.second)) {}

    fc::X509Certificate certificate;
    std::string keyPEM;
    ByteArray pkcs12;
    fc::X509UPtr raw = fc::makeX509UPtr(certificate.getOpenSSLCertificate());
};

class SelfSignedCertBuilderBuilt : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SelfSignedCertBuilder custom;
        custom.withPrivateKeySize(fc::RSAPrivateKeySize::RSA3072)
            .withPrivateKeyPassphrase("s3cret")
            .withCommonName("devbox")
            .withAdditionalSubjectAltNames({"IP:10.1.2.3", "DNS:devbox.internal"})
            .withValidityPeriod(1)
            .withValidityPeriodOffset(-1)
            .withSerialNumber(42)
            .withAdditionalKeyUsage(kAllKeyUsages)
            .withAdditionalExtendedKeyUsage({"critical", "timeStamping"});
        EXPECT_ANY_THROW(custom.withValidityPeriod(398));  // refused: the one-day period stays
        SelfSignedCertBuilder pkcs12 = custom;
        pkcs12.withPrivateKeySize(fc::RSAPrivateKeySize::RSA2048);
        SelfSignedCertBuilder reset = custom;
        reset.resetToDefaults();

        // Independent builds, so they may share the cores.
        auto defaults =
            std::async(std::launch::async, [] { return SelfSignedCertBuilder().build(); });
        auto customs = std::async(std::launch::async, [&] { return custom.build(); });
        auto packed =
            std::async(std::launch::async, [&] { return pkcs12.buildAndGetKeyBytesInPKCS12(); });
        auto afterReset = std::async(std::launch::async, [&] { return reset.build(); });
        builds.reset(new Builds{Built(defaults.get()), Built(customs.get()), Built(packed.get()),
                                Built(afterReset.get())});
    }
    // Before OpenSSL's own clean-up at exit.
    static void TearDownTestSuite() { builds.reset(); }

    struct Builds {
        Built defaults, custom, pkcs12, reset;
    };
    static inline std::unique_ptr<Builds> builds;
};

TEST_F(SelfSignedCertBuilderBuilt, DefaultsAlsoAfterReset) {
    for (const Built* built : {&builds->defaults, &builds->reset}) {
        const fc::X509Certificate& certificate = built->certificate;
        // Written most specific first, so this is the reverse of the entry order.
        EXPECT_EQ(certificate.getSubjectName(),
                  "OU=Quorlin\\, Inc.,O=Quorlin\\, Inc.,L=Dunmoor,ST=Kestria,C=US,CN=localhost");
        EXPECT_EQ(certificate.getIssuerName(), certificate.getSubjectName());
        EXPECT_TRUE(certificate.isSelfSigned());
        EXPECT_TRUE(certificate.isCACertificate());
        EXPECT_TRUE(certificate.isValidForDigitalSigning());
        EXPECT_EQ(certificate.getKeySize(), 2048u);
        EXPECT_EQ(certificate.getSignatureAlgorithm(), "RSA-SHA512");
        expectValidity(certificate, 365, false);

        X509* x = built->raw.get();
        EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
        EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
        EXPECT_EQ(extensionsOf(x), kDefaultExtensions);
        EXPECT_EQ(built->keyPEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
        const fc::EVP_PKEYUPtr key = readKey(built->keyPEM, "");
        ASSERT_TRUE(key);
        EXPECT_EQ(X509_check_private_key(x, key.get()), 1);
    }
    // Both serial numbers are random.
    EXPECT_NE(builds->reset.certificate.getSerialNumber(),
              builds->defaults.certificate.getSerialNumber());
}

TEST_F(SelfSignedCertBuilderBuilt, OptionsReachTheCertificate) {
    const fc::X509Certificate& certificate = builds->custom.certificate;
    EXPECT_EQ(certificate.getSubjectCommonName(), "devbox");
    EXPECT_EQ(certificate.getSerialNumber(), "42");
    EXPECT_EQ(certificate.getKeySize(), 3072u);
    const std::vector<Extension> expected{
        {NID_subject_alt_name, false, "DNS:devbox, DNS:devbox.internal, IP Address:10.1.2.3"},
        {NID_basic_constraints, true, "CA:TRUE"},
        {NID_key_usage, true,
         "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Key Agreement, "
         "Certificate Sign, CRL Sign, Encipher Only, Decipher Only"},
        {NID_ext_key_usage, true,
         "TLS Web Client Authentication, Code Signing, TLS Web Server Authentication, Time "
         "Stamping"},
    };
    const X509* x = builds->custom.raw.get();
    EXPECT_EQ(extensionsOf(x), expected);
    expectValidity(certificate, 1, true);  // moved back a day

    // The passphrase encrypts the key with triple DES (des-ede3-cbc, 1.2.840.113549.3.7).
    const std::string& pem = builds->custom.keyPEM;
    EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
    std::string body = pem.substr(38, pem.size() - 74);  // between the two frame lines
    body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
    EXPECT_TRUE(contains(fc::base64Decode(body),
                         {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x07}));
    EXPECT_FALSE(readKey(pem, ""));
    EXPECT_FALSE(readKey(pem, "S3cret"));
    const fc::EVP_PKEYUPtr key = readKey(pem, "s3cret");
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(x, key.get()), 1);
}

TEST_F(SelfSignedCertBuilderBuilt, PKCS12HoldsOnlyTheKeyUnderTheCommonName) {
    EXPECT_EQ(builds->pkcs12.certificate.getSerialNumber(), "42");
    EXPECT_THROW(fc::PKCS12Certificate(builds->pkcs12.pkcs12, "wrong"), fc::IncorrectPassphrase);
    const fc::PKCS12Certificate opened(builds->pkcs12.pkcs12, "s3cret");
    EXPECT_TRUE(opened.getCertificate().empty());
    EXPECT_TRUE(opened.getCAChain().empty());
    const auto info = opened.getPrivateKeyInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->getType(), fc::KeyType::RSA);

    // OpenSSL reads the same key, the certificate's, under the common name.
    const unsigned char* p = builds->pkcs12.pkcs12.data();
    const auto pkcs12 =
        fc::detail::wrap(d2i_PKCS12(nullptr, &p, static_cast<long>(builds->pkcs12.pkcs12.size())));
    ASSERT_TRUE(pkcs12);
    EVP_PKEY* parsedKey = nullptr;
    X509* parsedCertificate = nullptr;
    ASSERT_EQ(PKCS12_parse(pkcs12.get(), "s3cret", &parsedKey, &parsedCertificate, nullptr), 1);
    const fc::EVP_PKEYUPtr key = fc::makeEVP_PKEYUPtr(parsedKey);
    EXPECT_FALSE(fc::makeX509UPtr(parsedCertificate));
    EXPECT_EQ(X509_check_private_key(builds->pkcs12.raw.get(), key.get()), 1);
    // The key bag lies in a plain data safe: its friendlyName attribute, BMPString "devbox".
    EXPECT_TRUE(contains(
        builds->pkcs12.pkcs12,
        {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x14, 0x31, 0x0e, 0x1e,
         0x0c, 0,    'd',  0,    'e',  0,    'v',  0,    'b',  0,    'o',  0,    'x'}));
}

// Every refused OpenSSL step throws a plain std::runtime_error with OpenSSL's (non-zero) error
// code.
TEST(SelfSignedCertBuilderFailure, RejectedOpenSSLStepsThrowPlainRuntimeError) {
    // A small key keeps these quick; the size goes to key generation unchanged.
    const auto quick = static_cast<fc::RSAPrivateKeySize>(1024);
    SelfSignedCertBuilder badName, badUsage, badKeySize;
    badName.withPrivateKeySize(quick).withAdditionalSubjectAltNames({"BOGUS:x"});
    badUsage.withPrivateKeySize(quick).withAdditionalExtendedKeyUsage({"noSuchUsage"});
    badKeySize.withPrivateKeySize(static_cast<fc::RSAPrivateKeySize>(16));
    for (const std::function<void()>& build : std::vector<std::function<void()>>{
             [&] { badName.build(); }, [&] { badUsage.buildAndGetKeyBytesInPKCS12(); },
             [&] { badKeySize.build(); }}) {
        try {
            build();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_EQ(typeid(e), typeid(std::runtime_error)) << typeid(e).name();
            EXPECT_TRUE(std::regex_match(
                e.what(), std::regex("Failed to generate a certificate: [1-9][0-9]*")))
                << e.what();
        }
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

}  // namespace
