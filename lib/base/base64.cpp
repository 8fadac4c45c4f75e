#include "base/base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

#include "base/log.h"

std::string Base64Encode(const unsigned char* data, unsigned long length) {
    struct FreeChain {
        void operator()(BIO* bio) const { BIO_free_all(bio); }
    };
    std::unique_ptr<BIO, FreeChain> chain(BIO_new(BIO_f_base64()));
    BIO* memory = BIO_new(BIO_s_mem());
    if (!chain || !memory) {
        BIO_free(memory);
        LogPrintf("strBase64 ''\n");
        return "";
    }
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), memory);
    // Written in pieces that fit the filter's int length.
    const unsigned char* rest = data;
    unsigned long left = length;
    while (left > 0) {
        int piece = left > (1UL << 30) ? (1 << 30) : static_cast<int>(left);
        if (BIO_write(chain.get(), rest, piece) <= 0) break;
        rest += piece;
        left -= static_cast<unsigned long>(piece);
    }
    if (BIO_flush(chain.get()) != 1) LogPrintf("BIO_flush fail\n");
    char* text = nullptr;
    long size = BIO_get_mem_data(memory, &text);
    std::string strBase64(text ? text : "", text && size > 0 ? static_cast<size_t>(size) : 0);
    strBase64 = strBase64.substr(0, strBase64.find('\n'));
    LogPrintf("strBase64 '%s'\n", strBase64.c_str());
    return strBase64;
}
