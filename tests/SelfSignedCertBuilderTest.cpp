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

TEST(SelfSignedCertBuilderValues, ValidityPeriodAndSerialNumber) {
    SelfSignedCertBuilder builder;
    EXPECT_NO_THROW(builder.withValidityPeriod(1));
    EXPECT_NO_THROW(builder.withValidityPeriod(397));
    for (const unsigned int days : {0u, 398u, UINT_MAX}) {
        EXPECT_THROW_MSG(builder.withValidityPeriod(days), fc::X509CertificateException,
                         "Certificate validity period must be within the range of 1 and 397 days.");
    }
    const auto serial = [&builder] {
        std::uint64_t value = 0;
        EXPECT_EQ(ASN1_INTEGER_get_uint64(&value, builder.makeSerialNumber().get()), 1);
        return value;
    };
    EXPECT_NE(serial(), serial());  // random per call
    for (const unsigned long long fixed : {0ull, 42ull, ULLONG_MAX}) {
        builder.withSerialNumber(fixed);
        EXPECT_EQ(serial(), fixed);
    }
}

// NID, critical, X509V3_EXT_print text.
using Extension = std::tuple<int, bool, std::string>;

std::vector<Extension> extensionsOf(const fc::X509Certificate& certificate) {
    const fc::X509UPtr x = fc::makeX509UPtr(certificate.getOpenSSLCertificate());
    std::vector<Extension> result;
    for (int i = 0; i < X509_get_ext_count(x.get()); ++i) {
        X509_EXTENSION* extension = X509_get_ext(x.get(), i);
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

// The validity period has the length in days and starts (or, with endsNow, ends) now.
void expectValidity(const fc::X509Certificate& certificate, int days, bool endsNow) {
    const auto from = certificate.getValidNotBeforeTimePoint();
    const auto to = certificate.getValidNotAfterTimePoint();
    EXPECT_EQ(to - from, std::chrono::hours(24 * days));
    EXPECT_LE(std::chrono::abs(std::chrono::system_clock::now() - (endsNow ? to : from)),
              std::chrono::minutes(1));
}

// The PEM key, read with the passphrase, belongs to the certificate.
bool keyMatches(const std::string& pem, const char* passphrase,
                const fc::X509Certificate& certificate) {
    const fc::BIOUPtr bio =
        fc::makeBIOUPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // With a passphrase given, OpenSSL's default callback uses it rather than prompting.
    const auto key = fc::makeEVP_PKEYUPtr(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(passphrase)));
    ERR_clear_error();
    const fc::X509UPtr x = fc::makeX509UPtr(certificate.getOpenSSLCertificate());
    return key && X509_check_private_key(x.get(), key.get()) == 1;
}

// Whether the DER holds the bytes, e.g. an object identifier with its value.
bool contains(const ByteArray& der, const ByteArray& bytes) {
    return std::search(der.begin(), der.end(), bytes.begin(), bytes.end()) != der.end();
}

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
        SelfSignedCertBuilder pkcs12 = custom, reset = custom;
        pkcs12.withPrivateKeySize(fc::RSAPrivateKeySize::RSA2048);
        reset.resetToDefaults();
        // Independent builds, so they may share the cores.
        const auto run = [](auto build) { return std::async(std::launch::async, build); };
        auto defaults = run([] { return SelfSignedCertBuilder().build(); });
        auto customs = run([&] { return custom.build(); });
        auto afterReset = run([&] { return reset.build(); });
        auto packed = run([&] { return pkcs12.buildAndGetKeyBytesInPKCS12(); });
        builds.reset(new Builds{defaults.get(), customs.get(), afterReset.get(), packed.get()});
    }
    // Before OpenSSL's own clean-up at exit.
    static void TearDownTestSuite() { builds.reset(); }

    struct Builds {
        std::pair<fc::X509Certificate, std::string> defaults, custom, reset;
        std::pair<fc::X509Certificate, ByteArray> pkcs12;
    };
    static inline std::unique_ptr<Builds> builds;
};

TEST_F(SelfSignedCertBuilderBuilt, DefaultsAlsoAfterReset) {
    const std::vector<Extension> expected{
        {NID_subject_alt_name, false,
         "DNS:0:0:0:0:0:0:0:1, DNS:127.0.0.1, DNS:::1, DNS:localhost, IP "
         "Address:0:0:0:0:0:0:0:1, IP Address:127.0.0.1"},
        {NID_basic_constraints, true, "CA:TRUE"},
        {NID_key_usage, true, "Digital Signature, Certificate Sign, CRL Sign"},
        {NID_ext_key_usage, true,
         "TLS Web Client Authentication, Code Signing, TLS Web Server Authentication"}};
    for (const auto* built : {&builds->defaults, &builds->reset}) {
        const auto& [certificate, keyPEM] = *built;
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
        EXPECT_EQ(extensionsOf(certificate), expected);
        const fc::X509UPtr x = fc::makeX509UPtr(certificate.getOpenSSLCertificate());
        EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
        EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);
        EXPECT_EQ(keyPEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
        EXPECT_TRUE(keyMatches(keyPEM, "", certificate));
    }
    // Both serial numbers are random.
    EXPECT_NE(builds->reset.first.getSerialNumber(), builds->defaults.first.getSerialNumber());
}

TEST_F(SelfSignedCertBuilderBuilt, OptionsReachTheCertificate) {
    const auto& [certificate, pem] = builds->custom;
    EXPECT_EQ(certificate.getSubjectCommonName(), "devbox");
    EXPECT_EQ(certificate.getSerialNumber(), "42");
    EXPECT_EQ(certificate.getKeySize(), 3072u);
    expectValidity(certificate, 1, true);  // moved back a day
    EXPECT_EQ(
        extensionsOf(certificate),
        (std::vector<Extension>{
            {NID_subject_alt_name, false, "DNS:devbox, DNS:devbox.internal, IP Address:10.1.2.3"},
            {NID_basic_constraints, true, "CA:TRUE"},
            {NID_key_usage, true,
             "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Key "
             "Agreement, Certificate Sign, CRL Sign, Encipher Only, Decipher Only"},
            {NID_ext_key_usage, true,
             "TLS Web Client Authentication, Code Signing, TLS Web Server Authentication, "
             "Time Stamping"}}));

    // The passphrase encrypts the key with triple DES (des-ede3-cbc, 1.2.840.113549.3.7).
    EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
    std::string body = pem.substr(38, pem.size() - 74);  // between the two frame lines
    body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
    EXPECT_TRUE(contains(fc::base64Decode(body),
                         {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x07}));
    EXPECT_FALSE(keyMatches(pem, "", certificate));
    EXPECT_FALSE(keyMatches(pem, "S3cret", certificate));
    EXPECT_TRUE(keyMatches(pem, "s3cret", certificate));
}

TEST_F(SelfSignedCertBuilderBuilt, PKCS12HoldsOnlyTheKeyUnderTheCommonName) {
    const auto& [certificate, der] = builds->pkcs12;
    EXPECT_THROW(fc::PKCS12Certificate(der, "wrong"), fc::IncorrectPassphrase);
    const fc::PKCS12Certificate opened(der, "s3cret");
    EXPECT_TRUE(opened.getCertificate().empty());
    EXPECT_TRUE(opened.getCAChain().empty());
    const auto info = opened.getPrivateKeyInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->getType(), fc::KeyType::RSA);

    // OpenSSL reads the certificate's key.
    const unsigned char* p = der.data();
    const auto pkcs12 = fc::detail::wrap(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    EVP_PKEY* key = nullptr;
    X509* unexpected = nullptr;
    ASSERT_EQ(PKCS12_parse(pkcs12.get(), "s3cret", &key, &unexpected, nullptr), 1);
    const fc::EVP_PKEYUPtr ownedKey = fc::makeEVP_PKEYUPtr(key);
    EXPECT_FALSE(fc::makeX509UPtr(unexpected));
    const fc::X509UPtr x = fc::makeX509UPtr(certificate.getOpenSSLCertificate());
    EXPECT_EQ(X509_check_private_key(x.get(), key), 1);
    // The key bag lies in a plain data safe: its friendlyName attribute, BMPString "devbox".
    EXPECT_TRUE(contains(
        der, {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x14, 0x31, 0x0e, 0x1e,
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
