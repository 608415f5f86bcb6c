// Self-signed certificates: the extension values options produce, and built certificates read
// back both with the library and with OpenSSL. Key generation dominates, so each kind of build
// is made once per process and shared.
#include "OpenSSLPtr.hpp"
#include "support/Expectations.hpp"

#include <foundation/certificates/Exceptions.hpp>
#include <foundation/certificates/KeyConversions.hpp>
#include <foundation/certificates/PKCS12Certificate.hpp>
#include <foundation/certificates/SelfSignedCertBuilder.hpp>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <climits>
#include <functional>
#include <future>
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

// Seconds from `from` to `to`; null stands for now.
long secondsBetween(const ASN1_TIME* from, const ASN1_TIME* to) {
    int days = 0;
    int seconds = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, from, to), 1);
    return days * 86400L + seconds;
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

// The symmetric cipher inside a PEM EncryptedPrivateKeyInfo (PBES2).
int keyCipherNid(const std::string& pem) {
    const fc::BIOUPtr bio =
        fc::makeBIOUPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(
        PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr), X509_SIG_free);
    if (!sig) return NID_undef;
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig.get(), &algorithm, nullptr);
    const std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> pbes2(
        static_cast<PBE2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)),
        PBE2PARAM_free);
    return pbes2 ? OBJ_obj2nid(pbes2->encryption->algorithm) : NID_undef;
}

// The friendly names of the key bags in a PKCS#12's plain data safes (PKCS12_parse keeps them
// to itself).
std::vector<std::string> keyFriendlyNames(const PKCS12* pkcs12) {
    std::vector<std::string> names;
    const std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> safes(
        PKCS12_unpack_authsafes(pkcs12),
        [](STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); });
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        if (OBJ_obj2nid(safe->type) != NID_pkcs7_data) continue;
        const std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), void (*)(STACK_OF(PKCS12_SAFEBAG)*)> bags(
            PKCS12_unpack_p7data(safe), [](STACK_OF(PKCS12_SAFEBAG) * s) {
                sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
            });
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            const int type = PKCS12_SAFEBAG_get_nid(bag);
            if (type != NID_keyBag && type != NID_pkcs8ShroudedKeyBag) continue;
            const fc::detail::OpenSSLMemory<char> name(PKCS12_get_friendlyname(bag));
            names.push_back(name ? name.get() : "");
        }
    }
    return names;
}

// One build's results, with the certificate as an OpenSSL object of its own.
struct Built {
    fc::X509Certificate certificate;
    std::string keyPEM{};
    ByteArray pkcs12{};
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
        auto [defaultCertificate, defaultKey] = defaults.get();
        defaultBuild.reset(new Built{std::move(defaultCertificate), std::move(defaultKey)});
        auto [customCertificate, customKey] = customs.get();
        customBuild.reset(new Built{std::move(customCertificate), std::move(customKey)});
        auto [packedCertificate, packedKey] = packed.get();
        pkcs12Build.reset(new Built{std::move(packedCertificate), {}, std::move(packedKey)});
        auto [resetCertificate, resetKey] = afterReset.get();
        resetBuild.reset(new Built{std::move(resetCertificate), std::move(resetKey)});
    }

    // Before OpenSSL's own clean-up at exit.
    static void TearDownTestSuite() {
        defaultBuild.reset();
        customBuild.reset();
        pkcs12Build.reset();
        resetBuild.reset();
    }

    static inline std::unique_ptr<Built> defaultBuild, customBuild, pkcs12Build, resetBuild;
};

TEST_F(SelfSignedCertBuilderBuilt, Defaults) {
    const fc::X509Certificate& certificate = defaultBuild->certificate;
    // Written most specific first, so this is the reverse of the entry order.
    EXPECT_EQ(certificate.getSubjectName(),
              "OU=Quorlin\\, Inc.,O=Quorlin\\, Inc.,L=Dunmoor,ST=Kestria,C=US,CN=localhost");
    EXPECT_EQ(certificate.getIssuerName(), certificate.getSubjectName());
    EXPECT_TRUE(certificate.isSelfSigned());
    EXPECT_TRUE(certificate.isCACertificate());
    EXPECT_TRUE(certificate.isValidForDigitalSigning());
    EXPECT_EQ(certificate.getKeySize(), 2048u);
    EXPECT_EQ(certificate.getSignatureAlgorithm(), "RSA-SHA512");

    X509* x = defaultBuild->raw.get();
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
    EXPECT_EQ(extensionsOf(x), kDefaultExtensions);
    EXPECT_EQ(secondsBetween(X509_get0_notBefore(x), X509_get0_notAfter(x)), 365 * 86400L);
    EXPECT_LE(std::labs(secondsBetween(nullptr, X509_get0_notBefore(x))), 60);

    EXPECT_EQ(defaultBuild->keyPEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    const fc::EVP_PKEYUPtr key = readKey(defaultBuild->keyPEM, "");
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(x, key.get()), 1);
}

TEST_F(SelfSignedCertBuilderBuilt, OptionsReachTheCertificate) {
    const fc::X509Certificate& certificate = customBuild->certificate;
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
    const X509* x = customBuild->raw.get();
    EXPECT_EQ(extensionsOf(x), expected);
    // A one-day period moved back a day ends now.
    EXPECT_EQ(secondsBetween(X509_get0_notBefore(x), X509_get0_notAfter(x)), 86400L);
    EXPECT_LE(std::labs(secondsBetween(nullptr, X509_get0_notAfter(x))), 60);

    // The passphrase encrypts the key with triple DES.
    const std::string& pem = customBuild->keyPEM;
    EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(keyCipherNid(pem), NID_des_ede3_cbc);
    EXPECT_FALSE(readKey(pem, ""));
    EXPECT_FALSE(readKey(pem, "S3cret"));
    const fc::EVP_PKEYUPtr key = readKey(pem, "s3cret");
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(x, key.get()), 1);
}

TEST_F(SelfSignedCertBuilderBuilt, PKCS12HoldsOnlyTheKeyUnderTheCommonName) {
    EXPECT_EQ(pkcs12Build->certificate.getSerialNumber(), "42");
    EXPECT_THROW(fc::PKCS12Certificate(pkcs12Build->pkcs12, "wrong"), fc::IncorrectPassphrase);
    const fc::PKCS12Certificate opened(pkcs12Build->pkcs12, "s3cret");
    EXPECT_TRUE(opened.getCertificate().empty());
    EXPECT_TRUE(opened.getCAChain().empty());
    const auto info = opened.getPrivateKeyInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->getType(), fc::KeyType::RSA);

    // OpenSSL reads the same key, the certificate's, under the common name.
    const unsigned char* p = pkcs12Build->pkcs12.data();
    const auto pkcs12 =
        fc::detail::wrap(d2i_PKCS12(nullptr, &p, static_cast<long>(pkcs12Build->pkcs12.size())));
    ASSERT_TRUE(pkcs12);
    EVP_PKEY* parsedKey = nullptr;
    X509* parsedCertificate = nullptr;
    ASSERT_EQ(PKCS12_parse(pkcs12.get(), "s3cret", &parsedKey, &parsedCertificate, nullptr), 1);
    const fc::EVP_PKEYUPtr key = fc::makeEVP_PKEYUPtr(parsedKey);
    EXPECT_FALSE(fc::makeX509UPtr(parsedCertificate));
    EXPECT_EQ(X509_check_private_key(pkcs12Build->raw.get(), key.get()), 1);
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "d", &d), 1);
    const fc::BNUPtr owner = fc::makeBNUPtr(d);
    EXPECT_EQ(info->getRSAPrivateExponent(), fc::bnToByteArray(d));
    EXPECT_EQ(opened.getPrivateExponent(), info->getRSAPrivateExponent());
    EXPECT_EQ(keyFriendlyNames(pkcs12.get()), std::vector<std::string>{"devbox"});
}

TEST_F(SelfSignedCertBuilderBuilt, ResetBuildsLikeADefaultBuilder) {
    const Built& reset = *resetBuild;
    EXPECT_EQ(reset.certificate.getSubjectName(), defaultBuild->certificate.getSubjectName());
    EXPECT_EQ(reset.certificate.getKeySize(), 2048u);
    EXPECT_EQ(extensionsOf(reset.raw.get()), kDefaultExtensions);
    const X509* x = reset.raw.get();
    EXPECT_EQ(secondsBetween(X509_get0_notBefore(x), X509_get0_notAfter(x)), 365 * 86400L);
    EXPECT_EQ(reset.keyPEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    // Both serial numbers are random.
    EXPECT_NE(reset.certificate.getSerialNumber(), defaultBuild->certificate.getSerialNumber());
}

// Every refused OpenSSL step throws a plain std::runtime_error with OpenSSL's error code.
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
        const std::string prefix = "Failed to generate a certificate: ";
        try {
            build();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_EQ(typeid(e), typeid(std::runtime_error)) << typeid(e).name();
            const std::string message = e.what();
            ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
            const std::string code = message.substr(prefix.size());
            EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << message;
            EXPECT_NE(code, "0");
        }
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

}  // namespace
