/* The message-catalog interface glib is built against on Windows, with no
 * catalogs: every lookup gives the text it was asked for (the program's own
 * texts are Turkish and need no translation of glib's). */
#ifndef ZV_LIBINTL_H
#define ZV_LIBINTL_H

#include <locale.h>

/* Windows' C library has no message category; the value is the one GNU
 * gettext gives it there. */
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* format_arg: a lookup of a format gives a format of the same arguments, so
 * the compiler checks the arguments against the text looked up. */
char *gettext(const char *msgid) __attribute__((format_arg(1)));
char *dgettext(const char *domain, const char *msgid) __attribute__((format_arg(2)));
char *dcgettext(const char *domain, const char *msgid, int category) __attribute__((format_arg(2)));
char *ngettext(const char *msgid, const char *msgid_plural, unsigned long n)
    __attribute__((format_arg(1), format_arg(2)));
char *dngettext(const char *domain, const char *msgid, const char *msgid_plural, unsigned long n)
    __attribute__((format_arg(2), format_arg(3)));
char *dcngettext(const char *domain, const char *msgid, const char *msgid_plural, unsigned long n, int category)
    __attribute__((format_arg(2), format_arg(3)));
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dirname);
char *bind_textdomain_codeset(const char *domain, const char *codeset);

#ifdef __cplusplus
}
#endif

#endif
