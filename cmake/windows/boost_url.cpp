// Boost.URL's compiled part, built into base here: Debian has no mingw build
// of the library.
#include <boost/url/src.hpp>
