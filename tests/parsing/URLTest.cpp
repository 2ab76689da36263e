/*
 * Checks how web addresses are found in mail text and reduced to hosts and domains. FilterURL cuts
 * one address to its host, FindURLs applies such steps to a whole message and gives one record per
 * domain, and clsURIFinder tests single words and keeps a list of domains with their use. The
 * counts of the finder and of the abuse addresses are highest indexes, so an empty list gives -1
 * and one entry gives 0.
 */
#include <gtest/gtest.h>

#include "parsing/clsSpamvertizedURL.h"
#include "parsing/clsURIFinder.h"
#include "parsing/modURLHelpers.h"
#include "platform/MailMessage.h"
#include "support/TestEnv.h"

TEST(URLs, FilterURLCutsToTheHost) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://www.example.com/offer?id=1", "www.example.com"},
      {"https://Shop.Example.com/x", "Shop.Example.com"},
      {"www.example.com", "www.example.com"},
      {"href=\"http://www.example.com/a\" target=\"_blank\"", "www.example.com"},
      {"href=http://x.com/", "hrefx.com"},  // "=" removed, not replaced by a blank
      {"ftp://files.example.com/x", ""},
      {"ftp://www.example.com/x", "ftp:~~www.example.com"},
      {"http://user@host.example.com:8080/", "user@host.example.com:8080"},
      {"href=\"mailto:a@b.com\"", ""},
      {"http://ex%41mple.com", "ex41mple.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(modURLHelpers::FilterURL(c.in), c.out) << c.in;
}

TEST(URLs, FindURLsOneRecordPerDomainInOrder) {
  TestEnv env;
  // The HTML part names no transfer encoding, yet its "=3D" and "=2E" have to be read as "=" and
  // ".". The same domains return in other letter case, under other hosts and in the other part, to
  // test that repeats are recognised by domain.
  platform::MailMessage m(
      "Subject: offer\r\n"
      "Content-Type: multipart/alternative; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\n"
      "Visit www.example.com or HTTP://WWW.Example.COM/path\r\n"
      "and http://other.example.com/ and www.second.net/x\r\n"
      "--B\r\nContent-Type: text/html\r\n\r\n"
      "<a href=3D\"http://www=2Eshop=2Eorg/x\">Buy</a> <a href=\"http://empty.biz/\"> </a>\r\n"
      "<a href=\"mailto:x@y.com\">mail</a> <A HREF=\"http://pic.info/\"><img src=a.gif></A>\r\n"
      "<a href=\"http://www.second.net/\">again</a> <a href=\"rel/path\">rel</a>\r\n"
      "--B--\r\n");
  auto urls = modURLHelpers::FindURLs(m);
  // empty.biz is left out because its link text is blank, while pic.info counts because an image
  // stands in the link. The mail address and the relative path give no record.
  ASSERT_EQ(urls.size(), 4u);
  const char* expected[][2] = {
      {"www.example.com", "example.com"},  // the scheme address comes first
      {"www.second.net", "second.net"},
      {"www.shop.org", "shop.org"},
      {"pic.info", "pic.info"},
  };
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(urls[i].FullURL(), expected[i][0]);
    EXPECT_EQ(urls[i].Domain(), expected[i][1]);
    EXPECT_EQ(urls[i].Type(), 7);
    EXPECT_EQ(urls[i].AbuseAddressCount(), -1);
  }
}

TEST(URLs, FindURLsEdgeRecords) {
  TestEnv env;
  // An ftp address without "www." gives one record with no domain; the second counts as a repeat.
  platform::MailMessage ftp("Subject: x\r\n\r\nftp://files.example.com/a ftp://other.example.org/b http://x.com\r\n");
  auto urls = modURLHelpers::FindURLs(ftp);
  // The two ftp addresses both reduce to nothing and share one empty record; x.com is the second.
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].FullURL(), "");
  EXPECT_EQ(urls[0].Domain(), "");
  EXPECT_EQ(urls[1].Domain(), "x.com");

  // A "%" inside the host loses only itself; the "www" search stops at it and finds a name
  // without a domain, which enters as the one record with an empty domain.
  platform::MailMessage escaped("Subject: x\r\n\r\nhttp://www.ex%61mple.com/\r\n");
  urls = modURLHelpers::FindURLs(escaped);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].FullURL(), "www.ex61mple.com");
  EXPECT_EQ(urls[0].Domain(), "ex61mple.com");
  EXPECT_EQ(urls[1].FullURL(), "www.ex");
  EXPECT_EQ(urls[1].Domain(), "");

  EXPECT_TRUE(modURLHelpers::FindURLs(platform::MailMessage("Subject: none\r\n\r\n")).empty());
}

TEST(URLs, URIFinder) {
  TestEnv env;
  clsURIFinder finder;
  // A word that is refused must leave the caller's string alone, which the mark "kept" shows after
  // three refusals.
  std::string address = "kept";
  EXPECT_FALSE(finder.IsURI("", address));
  EXPECT_FALSE(finder.IsURI("   ", address));
  EXPECT_FALSE(finder.IsURI("hello", address));
  EXPECT_EQ(address, "kept");

  struct Case {
    const char* word;
    const char* address;
  };
  // In the third word "mail." is not followed by a listed ending, so the match begins at
  // "example". In the last, the colon before the port ends the address.
  const Case cases[] = {
      {"(see:http://www.example.com/path)", "http://www.example.com"},
      {"<www.example.org>,", "www.example.org"},
      {"mailto:bob@mail.example.com,", "example.com"},
      {"wwwXexample.com", "wwwXexample.com"},
      {"  ftp://files.example.net:21 ", "ftp://files.example.net"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(finder.IsURI(c.word, address)) << c.word;
    EXPECT_EQ(address, c.address);
  }

  EXPECT_EQ(finder.URIs(), -1);
  finder.AddURI("www.example.com");
  finder.AddURI("mail.EXAMPLE.com");
  finder.AddURI("localhost");
  // The first two addresses share one domain and "localhost" has none, so one entry is left, at
  // index 0.
  EXPECT_EQ(finder.URIs(), 0);
  EXPECT_EQ(finder.URI(0), "example.com");
  EXPECT_TRUE(finder.Exists("EXAMPLE.COM"));
  // Exists compares its argument with the stored domains as given and does not cut a host name
  // down first.
  EXPECT_FALSE(finder.Exists("www.example.com"));
  finder.AddURI("shop.example.net");
  EXPECT_EQ(finder.URIs(), 1);
  finder.Clear();
  EXPECT_EQ(finder.URIs(), -1);
  EXPECT_EQ(finder.GetLastError(), "");
}

TEST(URLs, URIFinderKeepsManyDomainsOnceInTheirOrder) {
  TestEnv env;
  clsURIFinder finder;
  // The second round fills the same finder again after Clear, which fails if either the list or
  // its lookup kept anything from the first.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20000; ++i) finder.AddURI("http://www.site" + std::to_string(i) + ".com");
    for (int i = 0; i < 20000; i += 7) finder.AddURI("mail.SITE" + std::to_string(i) + ".COM");  // repeats
    ASSERT_EQ(finder.URIs(), 19999);
    for (int i = 0; i < 20000; i += 997) {
      EXPECT_EQ(finder.URI(i), "site" + std::to_string(i) + ".com");
      EXPECT_TRUE(finder.Exists("Site" + std::to_string(i) + ".Com"));
    }
    // Near misses: the number just past the last one added, and a text that is only the beginning
    // of a stored domain.
    EXPECT_FALSE(finder.Exists("site20000.com"));
    EXPECT_FALSE(finder.Exists("site1.co"));
    finder.Clear();
    EXPECT_EQ(finder.URIs(), -1);
    EXPECT_FALSE(finder.Exists("site1.com"));
  }
}

// The domains whose countries a rating checks: the most used first, the earlier among equals,
// and no more than asked for; a repeat found by Exists counts like one added.
TEST(URLs, URIFinderGivesTheMostUsedDomainsFirst) {
  TestEnv env;
  clsURIFinder finder;
  EXPECT_TRUE(finder.MostUsedURIs(5).empty());
  for (int i = 0; i < 3000; ++i) finder.AddURI("http://www.once" + std::to_string(i) + ".com");
  for (const char* address : {"http://www.thrice.org", "thrice.ORG", "ftp://files.thrice.org"}) finder.AddURI(address);
  finder.AddURI("twice.net");
  EXPECT_TRUE(finder.Exists("TWICE.net"));
  finder.AddURI("http://x.once7.com");
  // thrice.org was added three times. once7.com and twice.net both count two, the latter through
  // Exists, and once7.com stands earlier in the list. The rest count one and follow in list order.
  EXPECT_EQ(finder.MostUsedURIs(5), (std::vector<std::string>{"thrice.org", "once7.com", "twice.net", "once0.com",
                                                              "once1.com"}));
  // Asking for more than there are gives them all: 3000 single domains and the two others.
  EXPECT_EQ(finder.MostUsedURIs(100000).size(), 3002u);
  EXPECT_EQ(finder.URI(3000), "thrice.org");  // the list itself keeps its order
  finder.Clear();
  EXPECT_TRUE(finder.MostUsedURIs(5).empty());
}

TEST(URLs, AbuseAddressList) {
  clsSpamvertizedURL url;
  EXPECT_EQ(url.AbuseAddressCount(), -1);
  url.AddAbuseAddress("abuse@example.com");
  url.AddAbuseAddress("ABUSE@example.com");
  url.AddAbuseAddress("");
  // The second address repeats the first in other letter case and is not added, but the empty one
  // is, so the highest index is 1.
  EXPECT_EQ(url.AbuseAddressCount(), 1);
  EXPECT_EQ(url.AbuseAddress(0), "abuse@example.com");
  EXPECT_EQ(url.AbuseAddress(1), "");
  // An index past the end gives an empty string and does not throw, so it looks the same as the
  // empty entry at index 1.
  EXPECT_EQ(url.AbuseAddress(5), "");
}
