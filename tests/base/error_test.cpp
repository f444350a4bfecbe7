#include "base/error.h"

#include <gtest/gtest.h>

namespace zelvora {
namespace {

const Error ErrSample = Error::New("örnek hata");
const Error ErrOther = Error::New("örnek hata");  // same text, different identity

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(static_cast<bool>(ok));
  EXPECT_EQ(ok.text(), "");
  EXPECT_TRUE(ok.cause().ok());
  EXPECT_TRUE(Error::Wrap("bağlam", ok).ok());
  EXPECT_FALSE(Is(ok, ErrSample));
  EXPECT_TRUE(Is(ok, Error()));
  EXPECT_FALSE(Is(ErrSample, Error()));
}

TEST(Error, WrapBuildsTextAndKeepsIdentityThroughDepth) {
  Error e = Error::Wrap("c", Error::Wrap("b", Error::Wrap("a", ErrSample)));
  EXPECT_TRUE(static_cast<bool>(e));
  EXPECT_EQ(e.text(), "c: b: a: örnek hata");
  EXPECT_TRUE(Is(e, ErrSample));
  EXPECT_FALSE(Is(e, ErrOther)) << "identity, not text, decides";
  EXPECT_EQ(e.cause().text(), "b: a: örnek hata");
  EXPECT_TRUE(Is(e.cause().cause().cause(), ErrSample));
  EXPECT_TRUE(e.cause().cause().cause().cause().ok());

  // A copy is the same error; a fresh error with equal text is not.
  Error copy = e;
  EXPECT_TRUE(Is(copy, e));
  EXPECT_FALSE(Is(Error::New(e.text()), e));
  // An intermediate link is itself a target.
  Error mid = Error::Wrap("orta", ErrSample);
  EXPECT_TRUE(Is(Error::Wrap("dış", mid), mid));
  EXPECT_FALSE(Is(mid, Error::Wrap("dış", mid)));
}

TEST(Error, WithCauseKeepsGivenTextAndChain) {
  Error e = Error::WithCause("thumbs_dir (x): " + ErrSample.text() + " — ayrıntı", ErrSample);
  EXPECT_EQ(e.text(), "thumbs_dir (x): örnek hata — ayrıntı");
  EXPECT_TRUE(Is(e, ErrSample));
  EXPECT_TRUE(Is(Error::Wrap("dış", e), ErrSample));

  Error plain = Error::WithCause("yalnız metin", Error());
  EXPECT_TRUE(static_cast<bool>(plain));
  EXPECT_EQ(plain.text(), "yalnız metin");
  EXPECT_TRUE(plain.cause().ok());
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return Fail(Error::Wrap("tek sayı", ErrSample));
    return n / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  auto bad = half(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "tek sayı: örnek hata");
  EXPECT_TRUE(Is(bad.error(), ErrSample));
}

}  // namespace
}  // namespace zelvora
