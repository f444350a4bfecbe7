// The error kinds of self-update. Each is one fixed value; the operations wrap
// them with their context, and callers tell the kinds apart with Is() through
// any wrapping (a refused downgrade from a broken manifest, say).
#pragma once

#include <string_view>

#include "base/error.h"

namespace zelvora::selfupdate {

extern const Error ErrInvalidManifest;     // "sürüm bildirimi geçersiz"
extern const Error ErrBadSignature;        // "sürüm bildiriminin imzası doğrulanamadı"
extern const Error ErrNoPublicKey;         // "genel anahtar gömülü değil: güncelleme kapalı"
extern const Error ErrInsecureURL;         // "güncelleme adresi HTTPS olmalı"
extern const Error ErrChecksumMismatch;    // "indirilen dosyanın özeti bildirimdekiyle uyuşmuyor"
extern const Error ErrDowngrade;           // "sürüm düşürme reddedildi"
extern const Error ErrUpgradePath;         // "bu sürümden doğrudan yükseltilemiyor"
extern const Error ErrWrongChannel;        // "sürüm bildirimi başka bir kanala ait"
extern const Error ErrRestartUnsupported;  // "hizmet kendiliğinden yeniden başlatılamıyor"
extern const Error ErrBadVersion;          // "sürüm numarası okunamadı"
extern const Error ErrNoBackup;            // "geri alınacak yedek ikili yok"
extern const Error ErrNoNewBinary;         // "kurulacak yeni ikili bulunamadı"
// Another update of the same executable is under way (its lock is held).
extern const Error ErrUpdateBusy;          // "başka bir güncelleme sürüyor"

// "<kind's text>: <detail>", recognisable as kind.
Error kindError(const Error& kind, std::string_view detail);

}  // namespace zelvora::selfupdate
