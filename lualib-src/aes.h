/* The AES block cipher (FIPS 197) of the client module, with PKCS#7 padding
 * and ECB or CBC chaining. client.so exports these names so that other
 * native code can use the same cipher and the same process-wide state that
 * the crypt library's setaeskey, aesencode and aesdecode work on. */
#ifndef CLIENT_AES_H
#define CLIENT_AES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AES_EXPORT __attribute__((visibility("default")))

enum { AES128 = 128, AES192 = 192, AES256 = 256 };
enum { AES_MODE_ECB = 0, AES_MODE_CBC = 1 };

typedef struct {
  int32_t Nk;                 /* key length in 32-bit words: 4, 6 or 8 */
  int32_t Nr;                 /* rounds: 10, 12 or 14 */
  int32_t type;               /* AES128, AES192 or AES256; anything else is 128 */
  int32_t mode;               /* AES_MODE_CBC, or ECB for any other value */
  const unsigned char *key;   /* read only by AESInit */
  const unsigned char *pIV;   /* 16 bytes, read only in CBC mode */
  unsigned char expandKey[240];
} AESInfo_t;

/* Fills Nk, Nr and expandKey from type and key. */
AES_EXPORT void AESInit(AESInfo_t *aesInfoP);
/* Pads (PKCS#7) and enciphers dataLen bytes; the output area (which may be
 * the input) must hold the result, (dataLen rounded down to 16) + 16 bytes,
 * which is returned. A dataLen whose result does not fit in 32 bits is
 * refused: nothing is written and 0 is returned. */
AES_EXPORT uint32_t AESEncrypt(AESInfo_t *aesInfoP, const unsigned char *pPlainText,
                               unsigned char *pCipherText, uint32_t dataLen);
/* Deciphers dataLen bytes into pPlainText (which may be the input) and
 * returns the length without the padding, or 0 when dataLen is not a
 * multiple of 16 or the last byte exceeds dataLen. */
AES_EXPORT uint32_t AESDecrypt(AESInfo_t *aesInfoP, unsigned char *pPlainText,
                               const unsigned char *pCipherText, uint32_t dataLen);

/* Makes aesInfo an AES-256 ECB cipher with the 32 bytes at key. */
AES_EXPORT void set_aes_key(const unsigned char *key);
AES_EXPORT uint32_t my_aes_encrypt(const unsigned char *sou_data, unsigned char *enc_data, uint32_t len);
AES_EXPORT uint32_t my_aes_decrypt(const unsigned char *enc_data, unsigned char *dec_data, uint32_t len);

AES_EXPORT extern AESInfo_t aesInfo;
AES_EXPORT extern unsigned char aes_IV[16];

#ifdef __cplusplus
}
#endif

#endif
