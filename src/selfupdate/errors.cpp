/*
 * Defines the fixed error values of self-update and the helper that adds detail to one of them.
 * The header must be included here: its extern declarations give these constants external linkage,
 * which a const at namespace scope lacks by default.
 */
#include "selfupdate/errors.h"

namespace zelvora::selfupdate {

const Error ErrInvalidManifest = Error::New("sürüm bildirimi geçersiz");
const Error ErrBadSignature = Error::New("sürüm bildiriminin imzası doğrulanamadı");
const Error ErrNoPublicKey = Error::New("genel anahtar gömülü değil: güncelleme kapalı");
const Error ErrInsecureURL = Error::New("güncelleme adresi HTTPS olmalı");
const Error ErrChecksumMismatch = Error::New("indirilen dosyanın özeti bildirimdekiyle uyuşmuyor");
const Error ErrDowngrade = Error::New("sürüm düşürme reddedildi");
const Error ErrUpgradePath = Error::New("bu sürümden doğrudan yükseltilemiyor");
const Error ErrWrongChannel = Error::New("sürüm bildirimi başka bir kanala ait");
const Error ErrRestartUnsupported = Error::New("hizmet kendiliğinden yeniden başlatılamıyor");
const Error ErrBadVersion = Error::New("sürüm numarası okunamadı");
const Error ErrNoBackup = Error::New("geri alınacak yedek ikili yok");
const Error ErrNoNewBinary = Error::New("kurulacak yeni ikili bulunamadı");
const Error ErrUpdateBusy = Error::New("başka bir güncelleme sürüyor");

// The kind becomes the cause, so Is() still finds it under the longer text. With ErrBadVersion and
// "x" the message reads "sürüm numarası okunamadı: x".
Error kindError(const Error& kind, std::string_view detail) {
  return Error::WithCause(kind.text() + ": " + std::string(detail), kind);
}

}  // namespace zelvora::selfupdate
