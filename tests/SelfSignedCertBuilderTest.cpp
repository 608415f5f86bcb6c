// Self-signed certificates: the extension values options produce, and built certificates read
// back both with the library and with OpenSSL. Key generation dominates, so each kind of build
// is made once per process and shared.
#include "OpenSSLPtr.hpp"
#include "support/Expectations.hpp"

#include <foundation/certificates/Exceptions.hpp>
#include <foundation/certificates/PKCS12Certificate.hpp>
#include <foundation/certificates/SelfSignedCertBuilder.hpp>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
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

const char* const kDefaultSubjectAltName =
    "DNS:0:0:0:0:0:0:0:1,DNS:127.0.0.1,DNS:::1,DNS:localhost,IP:0:0:0:0:0:0:0:1,IP:127.0.0.1";

fc::X509UPtr parseRaw(const fc::X509Certificate& certificate) {
    const ByteArray der = certificate.getAsBytes();
    const unsigned char* p = der.data();
    return fc::makeX509UPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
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

struct OpenedPKCS12 {
    bool macVerified = false;
    fc::EVP_PKEYUPtr key{nullptr, EVP_PKEY_free};
    int certificates = 0;
    std::vector<std::string> keyFriendlyNames;
};

// Everything the tests read from a PKCS#12, in one place.
OpenedPKCS12 openPKCS12(const ByteArray& der, const char* passphrase) {
    OpenedPKCS12 opened;
    const unsigned char* p = der.data();
    const auto pkcs12 = fc::detail::wrap(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    const int passphraseLength = passphrase != nullptr ? -1 : 0;
    if (!pkcs12 || PKCS12_verify_mac(pkcs12.get(), passphrase, passphraseLength) != 1) {
        ERR_clear_error();
        return opened;
    }
    opened.macVerified = true;

    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* authorities = nullptr;
    EXPECT_EQ(PKCS12_parse(pkcs12.get(), passphrase, &key, &certificate, &authorities), 1);
    opened.key = fc::makeEVP_PKEYUPtr(key);
    const fc::X509UPtr ownedCertificate = fc::makeX509UPtr(certificate);
    const fc::X509StackUPtr ownedAuthorities = fc::makeX509StackUPtr(authorities);
    opened.certificates =
        (certificate != nullptr ? 1 : 0) + (authorities != nullptr ? sk_X509_num(authorities) : 0);

    // PKCS12_parse keeps the key's friendly name to itself; read it from the bags.
    const std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> safes(
        PKCS12_unpack_authsafes(pkcs12.get()),
        [](STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); });
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        const std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), void (*)(STACK_OF(PKCS12_SAFEBAG)*)> bags(
            OBJ_obj2nid(safe->type) == NID_pkcs7_data
                ? PKCS12_unpack_p7data(safe)
                : PKCS12_unpack_p7encdata(safe, passphrase, passphraseLength),
            [](STACK_OF(PKCS12_SAFEBAG) * s) {
                sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
            });
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            const int type = PKCS12_SAFEBAG_get_nid(bag);
            if (type != NID_keyBag && type != NID_pkcs8ShroudedKeyBag) continue;
            const fc::detail::OpenSSLMemory<char> name(
                PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag)));
            opened.keyFriendlyNames.push_back(name ? name.get() : "");
        }
    }
    return opened;
}

TEST(SelfSignedCertBuilderValues, DefaultsAreCriticalAndInByteOrder) {
    const SelfSignedCertBuilder builder;
    EXPECT_EQ(builder.makeBasicConstraints(), "critical,CA:TRUE");
    EXPECT_EQ(builder.makeKeyUsage(), "critical,cRLSign,digitalSignature,keyCertSign");
    EXPECT_EQ(builder.makeExtendedKeyUsage(), "critical,clientAuth,codeSigning,serverAuth");
    EXPECT_EQ(builder.makeSubjectAlternativeName("localhost"), kDefaultSubjectAltName);
}

TEST(SelfSignedCertBuilderValues, KeyUsagesJoinTheDefaults) {
    SelfSignedCertBuilder builder;
    builder.withAdditionalKeyUsage({KeyUsage::NonRepudiation});
    EXPECT_EQ(builder.makeKeyUsage(),
              "critical,cRLSign,digitalSignature,keyCertSign,nonRepudiation");
    builder.withAdditionalKeyUsage(kAllKeyUsages);
    EXPECT_EQ(builder.makeKeyUsage(),
              "critical,cRLSign,dataEncipherment,decipherOnly,digitalSignature,encipherOnly,"
              "keyAgreement,keyCertSign,keyEncipherment,nonRepudiation");
    builder.withAdditionalKeyUsage({});
    EXPECT_EQ(builder.makeKeyUsage(), "critical,cRLSign,digitalSignature,keyCertSign");
}

TEST(SelfSignedCertBuilderValues, ExtendedKeyUsagesJoinTheDefaultsWithoutACriticalElement) {
    SelfSignedCertBuilder builder;
    builder.withAdditionalExtendedKeyUsage({"OCSPSigning"});
    EXPECT_EQ(builder.makeExtendedKeyUsage(),
              "critical,OCSPSigning,clientAuth,codeSigning,serverAuth");
    // Sets replace each other rather than merge.
    builder.withAdditionalExtendedKeyUsage({"critical", "timeStamping"});
    EXPECT_EQ(builder.makeExtendedKeyUsage(),
              "critical,clientAuth,codeSigning,serverAuth,timeStamping");
}

TEST(SelfSignedCertBuilderValues, SubjectAltNamesAreASetAroundTheCommonName) {
    SelfSignedCertBuilder builder;
    EXPECT_EQ(builder.makeSubjectAlternativeName("devbox"), "DNS:devbox");
    EXPECT_EQ(builder.makeSubjectAlternativeName("Localhost"), "DNS:Localhost");
    builder.withAdditionalSubjectAltNames({"DNS:localhost"});
    EXPECT_EQ(builder.makeSubjectAlternativeName("localhost"), kDefaultSubjectAltName);
    builder.withAdditionalSubjectAltNames({"IP:10.0.0.1", "DNS:devbox", "DNS:a.test"});
    EXPECT_EQ(builder.makeSubjectAlternativeName("devbox"), "DNS:a.test,DNS:devbox,IP:10.0.0.1");
}

TEST(SelfSignedCertBuilderValues, ValidityPeriodIsOneTo397Days) {
    SelfSignedCertBuilder builder;
    EXPECT_NO_THROW(builder.withValidityPeriod(1));
    EXPECT_NO_THROW(builder.withValidityPeriod(397));
    for (const unsigned int days : {0u, 398u, UINT_MAX}) {
        EXPECT_THROW_MSG(builder.withValidityPeriod(days), fc::X509CertificateException,
                         "Certificate validity period must be within the range of 1 and 397 days.");
    }
}

std::uint64_t serialOf(const SelfSignedCertBuilder& builder) {
    const fc::ASN1_INTEGERUPtr serial = builder.makeSerialNumber();
    std::uint64_t value = 0;
    EXPECT_EQ(ASN1_INTEGER_get_uint64(&value, serial.get()), 1) << "negative or over 64 bits";
    return value;
}

TEST(SelfSignedCertBuilderValues, SerialNumberIsFixedOrRandomPerCall) {
    SelfSignedCertBuilder builder;
    EXPECT_NE(serialOf(builder), serialOf(builder));
    for (const unsigned long long serial : {0ull, 42ull, ULLONG_MAX}) {
        builder.withSerialNumber(serial);
        EXPECT_EQ(serialOf(builder), serial);
    }
}

// One build's results, with the certificate parsed again by OpenSSL alone.
struct Built {
    fc::X509Certificate certificate;
    std::string keyPEM{};
    ByteArray pkcs12{};
    fc::X509UPtr raw = parseRaw(certificate);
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
        try {
            custom.withValidityPeriod(398);  // refused, so the one-day period stays
        } catch (const fc::X509CertificateException&) {
        }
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

const std::vector<Extension> kDefaultExtensions{
    {NID_subject_alt_name, false,
     "DNS:0:0:0:0:0:0:0:1, DNS:127.0.0.1, DNS:::1, DNS:localhost, IP Address:0:0:0:0:0:0:0:1, IP "
     "Address:127.0.0.1"},
    {NID_basic_constraints, true, "CA:TRUE"},
    {NID_key_usage, true, "Digital Signature, Certificate Sign, CRL Sign"},
    {NID_ext_key_usage, true,
     "TLS Web Client Authentication, Code Signing, TLS Web Server Authentication"},
};

TEST_F(SelfSignedCertBuilderBuilt, DefaultsReadBackThroughTheLibrary) {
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
    EXPECT_EQ(certificate.getValidNotAfterTimePoint() - certificate.getValidNotBeforeTimePoint(),
              std::chrono::hours(365 * 24));
}

TEST_F(SelfSignedCertBuilderBuilt, DefaultsReadBackThroughOpenSSL) {
    X509* x = defaultBuild->raw.get();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha512WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 2048);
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
}

TEST_F(SelfSignedCertBuilderBuilt, PassphraseEncryptsTheKeyWithTripleDES) {
    const std::string& pem = customBuild->keyPEM;
    EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(keyCipherNid(pem), NID_des_ede3_cbc);
    EXPECT_FALSE(readKey(pem, ""));
    EXPECT_FALSE(readKey(pem, "S3cret"));
    const fc::EVP_PKEYUPtr key = readKey(pem, "s3cret");
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(customBuild->raw.get(), key.get()), 1);
}

TEST_F(SelfSignedCertBuilderBuilt, PKCS12HoldsOnlyTheKeyUnderTheCommonName) {
    EXPECT_EQ(pkcs12Build->certificate.getSerialNumber(), "42");
    EXPECT_FALSE(openPKCS12(pkcs12Build->pkcs12, "wrong").macVerified);
    const OpenedPKCS12 opened = openPKCS12(pkcs12Build->pkcs12, "s3cret");
    ASSERT_TRUE(opened.macVerified);
    ASSERT_TRUE(opened.key);
    EXPECT_EQ(X509_check_private_key(pkcs12Build->raw.get(), opened.key.get()), 1);
    EXPECT_EQ(opened.certificates, 0);
    EXPECT_EQ(opened.keyFriendlyNames, std::vector<std::string>{"devbox"});
}

TEST_F(SelfSignedCertBuilderBuilt, PKCS12OpensWithTheLibrary) {
    EXPECT_THROW(fc::PKCS12Certificate(pkcs12Build->pkcs12, "wrong"), fc::IncorrectPassphrase);
    const fc::PKCS12Certificate opened(pkcs12Build->pkcs12, "s3cret");
    EXPECT_TRUE(opened.getCertificate().empty());
    EXPECT_TRUE(opened.getCAChain().empty());
    const auto key = opened.getPrivateKeyInfo();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->getType(), fc::KeyType::RSA);
    // The same secret that OpenSSL reads from the container.
    const OpenedPKCS12 raw = openPKCS12(pkcs12Build->pkcs12, "s3cret");
    ASSERT_TRUE(raw.key);
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(raw.key.get(), "d", &d), 1);
    const fc::BNUPtr owner = fc::makeBNUPtr(d);
    EXPECT_EQ(key->getRSAPrivateExponent(), fc::bnToByteArray(d));
    EXPECT_EQ(opened.getPrivateExponent(), key->getRSAPrivateExponent());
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

template <typename Build>
void expectGenerationFailure(Build&& build) {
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

// A small key keeps these quick; the size goes to key generation unchanged.
SelfSignedCertBuilder quickBuilder() {
    return SelfSignedCertBuilder().withPrivateKeySize(static_cast<fc::RSAPrivateKeySize>(1024));
}

TEST(SelfSignedCertBuilderFailure, RejectedOpenSSLStepsThrowPlainRuntimeError) {
    SelfSignedCertBuilder badName = quickBuilder();
    badName.withAdditionalSubjectAltNames({"BOGUS:x"});
    expectGenerationFailure([&] { return badName.build(); });

    SelfSignedCertBuilder badUsage = quickBuilder();
    badUsage.withAdditionalExtendedKeyUsage({"noSuchUsage"});
    expectGenerationFailure([&] { return badUsage.buildAndGetKeyBytesInPKCS12(); });

    SelfSignedCertBuilder badKeySize;
    badKeySize.withPrivateKeySize(static_cast<fc::RSAPrivateKeySize>(16));
    expectGenerationFailure([&] { return badKeySize.build(); });
}

}  // namespace
