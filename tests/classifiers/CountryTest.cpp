/*
 * Checks how clsCountry turns an address into a number, finds the range that holds it and reports
 * code, name, flag picture and error. For each Country test the fixture writes small geo, country
 * and flag files into the program folder, so the expected answers follow from the rows below. The
 * last test leaves these files out and checks what is reported then.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <string>

#include "classifiers/ClassifierFixtures.h"
#include "classifiers/clsCountry.h"
#include "classifiers/modCountryFilter.h"
#include "core/modDatabase.h"
#include "support/TestEnv.h"

namespace {

class Country : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::WriteGeoIP(env.AppFolder(), {{"0016909056", "0016909311", "CN", "China"},
                                           {"0134744064", "0134744319", "US", "United States"},
                                           {"0000000000", "0000000000", "ZZ", "Nowhere"}});
    fixtures::WriteCountries(env.AppFolder(), {{"CN", 1}, {"US", 0}, {"RU", 1}});
    std::filesystem::create_directories(clsCountry::FlagFolder());
    // The two pictures differ in colour, so a wrong flag shows up as an unequal image. US has a
    // range but no picture.
    for (const char* code : {"cn", "fr"}) {
      QImage flag(16, 11, QImage::Format_RGB32);
      flag.fill(code[0] == 'c' ? Qt::red : Qt::blue);
      flag.save(QString::fromStdString((clsCountry::FlagFolder() / (std::string(code) + ".png")).string()));
    }
  }
  TestEnv env;
};

TEST_F(Country, AddressAsNumber) {
  clsCountry c;
  struct Case {
    std::string address, number;
  } cases[] = {
      {"1.2.3.4", "16909060"},      {"255.255.255.255", "4294967295"}, {"0.0.0.0", "0"},
      {"1.2.3.4.5", "16909060"},    {"1.2.3", ""},                     {"", ""},
      {"256.0.0.0", "4294967296"},  {"a.b.c.d", "0"},                  {"1x.2.3.4", "16909060"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.IPAsString(k.address), k.number) << k.address;
}

TEST_F(Country, LooksUpTheRangeOfAnAddress) {
  clsCountry c;
  EXPECT_EQ(c.ErrorAsNumber(), 0);
  c.LookupCountry("1.2.3.4");
  EXPECT_EQ(c.ErrorAsNumber(), 0);
  EXPECT_EQ(c.ErrorAsString(), "success...");
  EXPECT_EQ(c.GetCountryCode(), "CN");
  EXPECT_EQ(c.GetCountry(), "China");
  EXPECT_FALSE(c.GetPicture().isNull());
  EXPECT_TRUE(c.IsCountryFault(c.GetCountryCode()));

  c.LookupCountry("8.8.8.8");
  EXPECT_EQ(c.GetCountryCode(), "US");
  EXPECT_TRUE(c.GetPicture().isNull());  // no flag file: still a success
  EXPECT_EQ(c.ErrorAsNumber(), 0);
  EXPECT_FALSE(c.IsCountryFault("US"));

  c.LookupCountry("9.9.9.9");  // outside every range: nothing of the last lookup stays
  EXPECT_EQ(c.ErrorAsNumber(), -1);
  EXPECT_EQ(c.ErrorAsString(), "not found...");
  EXPECT_EQ(c.GetCountryCode(), "");
  EXPECT_EQ(c.GetCountry(), "");
  EXPECT_TRUE(c.GetPicture().isNull());

  c.LookupCountry("");  // no number: looked up as 0000000000
  EXPECT_EQ(c.GetCountryCode(), "ZZ");
  c.LookupCountry("1.2.3");
  EXPECT_EQ(c.GetCountryCode(), "ZZ");
  c.LookupCountry("256.0.0.0");
  EXPECT_EQ(c.ErrorAsString(), "not found...");
}

TEST_F(Country, ExcludedCountriesFollowTheTable) {
  clsCountry c;
  EXPECT_TRUE(c.IsCountryFault("RU"));
  EXPECT_FALSE(c.IsCountryFault("ru"));  // compared as the database compares text
  EXPECT_FALSE(c.IsCountryFault("XX"));
  EXPECT_FALSE(c.IsCountryFault("' OR '1'='1"));
  ASSERT_TRUE(modCountryFilter::SetExcluded("US", true));
  ASSERT_TRUE(modCountryFilter::SetExcluded("RU", false));
  // The object made before the change must answer from the changed table, so it cannot rely on
  // exclusions read earlier.
  EXPECT_TRUE(c.IsCountryFault("US"));
  EXPECT_FALSE(c.IsCountryFault("RU"));
}

TEST_F(Country, FlagPictures) {
  clsCountry c;
  QImage de = c.ConvertCountryCodeToResource("cn");
  ASSERT_FALSE(de.isNull());
  EXPECT_EQ(c.ConvertCountryCodeToResource("CN"), de);
  EXPECT_EQ(c.ConvertCountryCodeToResource(" cn "), de);
  // The fixture writes no file for fx, so this picture can only come from the one for fr.
  EXPECT_EQ(c.ConvertCountryCodeToResource("fx"), c.ConvertCountryCodeToResource("fr"));
  EXPECT_FALSE(c.ConvertCountryCodeToResource("fx").isNull());
  EXPECT_TRUE(c.ConvertCountryCodeToResource("xx").isNull());
  EXPECT_TRUE(c.ConvertCountryCodeToResource("").isNull());
  EXPECT_TRUE(c.ConvertCountryCodeToResource("ge").isNull());  // no file for it here
}

// A plain TEST, so the fixture's SetUp does not run and no reference file is written.
TEST(CountryFiles, MissingReferenceFilesReportErrors) {
  TestEnv env;
  clsCountry c;
  c.LookupCountry("1.2.3.4");
  EXPECT_EQ(c.ErrorAsNumber(), -1);
  EXPECT_EQ(c.ErrorAsString(), "error opening geo ip database");
  EXPECT_FALSE(c.IsCountryFault("CN"));
}

}  // namespace
