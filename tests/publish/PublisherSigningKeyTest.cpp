#include <gtest/gtest.h>

#include <string>

#include "patch/PublisherKey.h"
#include "publish/PublisherSigningKey.h"

namespace
{
std::string FromHex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The PKCS #8 form of a raw Ed25519 seed, as other tools write it.
std::string PemOfSeed(const std::string &seedHex)
{
    const std::string der = FromHex("302e020100300506032b657004220420" + seedHex);
    return "-----BEGIN PRIVATE KEY-----\n" + EncodeBase64(der.data(), der.size()) + "\n-----END PRIVATE KEY-----\n";
}

PublisherSignature SignatureOf(const std::string &hex)
{
    const std::string bytes = FromHex(hex);
    PublisherSignature signature{};
    std::copy(bytes.begin(), bytes.end(), signature.begin());
    return signature;
}

struct Rfc8032Vector
{
    const char *seed;
    const char *publicKey;
    const char *message;
    const char *signature;
};

// The first test vectors published with Ed25519.
const Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};
} // namespace

TEST(PublisherSigningKey, PublishedVectorsSignAndVerify)
{
    for (const Rfc8032Vector &v : kVectors)
    {
        SCOPED_TRACE(v.publicKey);
        PublisherSigningKey signer;
        std::string error;
        ASSERT_TRUE(signer.FromPem(PemOfSeed(v.seed), error)) << error;
        const std::string publicBytes = FromHex(v.publicKey);
        PublisherKey expected;
        ASSERT_TRUE(PublisherKey::FromText(EncodeBase64(publicBytes.data(), publicBytes.size()), expected));
        EXPECT_EQ(signer.PublicKey(), expected);

        const std::string message = FromHex(v.message);
        const PublisherSignature signature = signer.Sign(message.data(), message.size());
        EXPECT_EQ(signature, SignatureOf(v.signature));
        EXPECT_TRUE(expected.Verify(message.data(), message.size(), signature));
    }
}

TEST(PublisherSigningKey, PemRoundTripAndRefusals)
{
    const PublisherSigningKey generated = PublisherSigningKey::Generate();
    PublisherSigningKey loaded;
    std::string error;
    ASSERT_TRUE(loaded.FromPem(generated.ToPem(), error)) << error;
    EXPECT_EQ(loaded.PublicKey(), generated.PublicKey());
    EXPECT_NE(PublisherSigningKey::Generate().PublicKey(), generated.PublicKey());

    struct Case
    {
        const char *name;
        std::string pem;
        const char *error;
    };
    std::string damaged = generated.ToPem();
    damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
    const Case cases[] = {
        {"empty", "", "not a PEM private key"},
        {"public key line", generated.PublicKey().ToText(), "not a PEM private key"},
        {"damaged", damaged, "not a PEM private key"},
        // A P-256 key, as "openssl genpkey -algorithm ec" writes it.
        {"other algorithm",
         "-----BEGIN PRIVATE KEY-----\n"
         "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgjTeE/j+MwjGQlwRF\n"
         "rDZ90SHl6Pd1j3xlWXB1lH2NJVuhRANCAAR8HqSWLhbvpbGl1yAZUr5zRrOqXaKk\n"
         "uFIipH24p/1x53t2vJNVEV4FcbAiqZcyRtLok7pbtwWH1WwQYgeTKVeX\n"
         "-----END PRIVATE KEY-----\n",
         "not an Ed25519 key"},
        {"pass phrase",
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAh\n"
         "-----END ENCRYPTED PRIVATE KEY-----\n",
         "pass phrase"},
        {"huge", std::string(100000, 'A'), "too large"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        PublisherSigningKey key;
        error.clear();
        EXPECT_FALSE(key.FromPem(c.pem, error));
        EXPECT_FALSE(key.IsValid());
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}
