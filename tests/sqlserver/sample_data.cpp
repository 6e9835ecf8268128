/*
 * Generates a deterministic SQLite script for the sample shop database. The script holds CREATE
 * TABLE statements whose columns pass through checked_column, then INSERTs for customers,
 * articles, orders, order positions and delivery notes. All values come from fixed name lists plus
 * one std::minstd_rand with a fixed seed, drawn in a fixed order, so the script is the same on
 * every run. The counts of positions and delivery notes come from pure functions of the order
 * number rather than from the generated rows. The script and the procedure list are built once, on
 * first use, and returned by reference.
 */
#include "tests/sqlserver/sample_data.hpp"

#include "tests/sqlserver/sqlite_functions.hpp"
#include "tests/sqlserver/tsql_translate.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>

namespace sample_sql {
namespace {

// Positions per order and which orders have a delivery note are pure functions of the order
// number, so the row counts are known without building the data.
constexpr std::size_t positions_of(std::size_t order) {
  // Cycles through 4, 3, 2, 1 positions. Order 1 gives 1 + 7 % 4 = 4, order 2 gives 1 + 14 % 4 =
  // 3, and order 4 gives 1 + 28 % 4 = 1.
  return 1 + (order * 7) % 4;
}

enum class Status { offen, in_bearbeitung, versendet, abgeschlossen, storniert };

constexpr Status status_of(std::size_t order) {
  // Because 3 and 10 share no factor, every ten consecutive orders hit each r from 0 to 9 once.
  // That gives two Offen, one In Bearbeitung, three Versendet, three Abgeschlossen and one
  // Storniert. For example, order 1 has r = 3 (Versendet) and order 3 has r = 9 (Storniert).
  const std::size_t r = (order * 3) % 10;
  return r <= 1   ? Status::offen
         : r == 2 ? Status::in_bearbeitung
         : r <= 5 ? Status::versendet
         : r <= 8 ? Status::abgeschlossen
                  : Status::storniert;
}

constexpr bool has_delivery_note(std::size_t order) {
  const Status s = status_of(order);
  // Seven in every ten orders get a delivery note. add_orders uses this same test, so
  // k_sample_delivery_notes equals the number of tLieferschein rows inserted.
  return s != Status::offen && s != Status::storniert;
}

constexpr std::size_t count_positions() {
  std::size_t n = 0;
  // Uses the same positions_of as add_orders, so the sum matches the inserted tBestellPos rows.
  for (std::size_t k = 1; k <= k_sample_orders; ++k) {
    n += positions_of(k);
  }
  return n;
}

constexpr std::size_t count_delivery_notes() {
  std::size_t n = 0;
  for (std::size_t k = 1; k <= k_sample_orders; ++k) {
    n += has_delivery_note(k) ? 1 : 0;
  }
  return n;
}

const char* status_text(Status s) {
  switch (s) {
  case Status::offen:
    return "Offen";
  case Status::in_bearbeitung:
    return "In Bearbeitung";
  case Status::versendet:
    return "Versendet";
  case Status::abgeschlossen:
    return "Abgeschlossen";
  case Status::storniert:
    return "Storniert";
  }
  // Reached only for a value outside the enumerators, since every enumerator returns inside the
  // switch.
  return "Offen";
}

// The tables. Every column gets a CHECK that converts its value as SQL Server would on
// writing (checked_column), so that a wrong value is refused instead of stored.
struct ColumnDef {
  std::string_view name, type, constraints;
};
struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
};

// Each table comes after the tables its REFERENCES name: tKunde and tArtikel come first, then
// tBestellung, then the positions and delivery notes.
const TableDef k_tables[] = {
    {"tKunde",
     {{"kKunde", "INTEGER", "PRIMARY KEY"},
      {"cKundenNr", "NVARCHAR(30)", "NOT NULL"},
      {"cFirma", "NVARCHAR(255)", "NULL"},
      {"cAnrede", "NVARCHAR(20)", "NULL"},
      {"cVorname", "NVARCHAR(100)", "NULL"},
      {"cName", "NVARCHAR(100)", "NOT NULL"},
      {"cStrasse", "NVARCHAR(255)", "NULL"},
      {"cPLZ", "NVARCHAR(10)", "NULL"},
      {"cOrt", "NVARCHAR(100)", "NULL"},
      {"cLand", "NVARCHAR(100)", "NOT NULL"},
      {"cMail", "NVARCHAR(255)", "NULL"},
      {"fRabatt", "DECIMAL(5,2)", "NOT NULL DEFAULT 0"},
      {"nGesperrt", "BIT", "NOT NULL DEFAULT 0"},
      {"cGuid", "UNIQUEIDENTIFIER", "NOT NULL"},
      {"dErstellt", "DATETIME", "NOT NULL"}}},
    {"tArtikel",
     {{"kArtikel", "INTEGER", "PRIMARY KEY"},
      {"cArtNr", "NVARCHAR(50)", "NOT NULL UNIQUE"},
      {"cName", "NVARCHAR(255)", "NOT NULL"},
      {"cBeschreibung", "NVARCHAR(-1)", "NULL"},
      {"cBarcode", "VARCHAR(20)", "NULL"},
      {"fVKNetto", "DECIMAL(18,2)", "NOT NULL"},
      {"fEKNetto", "DECIMAL(18,4)", "NULL"},
      {"fMwSt", "DECIMAL(5,2)", "NOT NULL"},
      {"fGewicht", "FLOAT", "NULL"},
      {"nLagerbestand", "INT", "NOT NULL DEFAULT 0"},
      {"nMindestbestand", "SMALLINT", "NULL"},
      {"nAktiv", "BIT", "NOT NULL DEFAULT 1"},
      {"dErstellt", "DATETIME", "NOT NULL"},
      {"dGeaendert", "DATETIME", "NULL"}}},
    {"tBestellung",
     {{"kBestellung", "INTEGER", "PRIMARY KEY"},
      {"cBestellNr", "NVARCHAR(30)", "NOT NULL"},
      {"kKunde", "INT", "NOT NULL REFERENCES tKunde (kKunde)"},
      {"cStatus", "NVARCHAR(30)", "NOT NULL"},
      {"cWaehrung", "CHAR(3)", "NOT NULL DEFAULT 'EUR'"},
      {"fGesamtNetto", "DECIMAL(18,2)", "NOT NULL"},
      {"fVersandkosten", "MONEY", "NOT NULL DEFAULT 0"},
      {"dErstellt", "DATETIME", "NOT NULL"},
      {"dBezahlt", "DATETIME", "NULL"},
      {"dLieferdatum", "DATE", "NULL"},
      {"cAnmerkung", "NVARCHAR(-1)", "NULL"}}},
    {"tBestellPos",
     {{"kBestellPos", "INTEGER", "PRIMARY KEY"},
      {"kBestellung", "INT", "NOT NULL REFERENCES tBestellung (kBestellung)"},
      {"kArtikel", "INT", "NULL REFERENCES tArtikel (kArtikel)"},
      {"nPosition", "SMALLINT", "NOT NULL"},
      {"cName", "NVARCHAR(255)", "NOT NULL"},
      {"nAnzahl", "INT", "NOT NULL"},
      {"fVKNetto", "DECIMAL(18,2)", "NOT NULL"},
      {"fRabatt", "FLOAT", "NOT NULL DEFAULT 0"}}},
    {"tLieferschein",
     {{"kLieferschein", "INTEGER", "PRIMARY KEY"},
      {"kBestellung", "INT", "NOT NULL REFERENCES tBestellung (kBestellung)"},
      {"cLieferscheinNr", "NVARCHAR(30)", "NOT NULL"},
      {"cVersandart", "NVARCHAR(50)", "NOT NULL"},
      {"nPakete", "TINYINT", "NOT NULL"},
      {"nSendungsnummer", "BIGINT", "NULL"},
      {"dErstellt", "DATETIME", "NOT NULL"},
      {"dVersendet", "DATETIME2(7)", "NULL"},
      {"bSignatur", "VARBINARY(16)", "NULL"}}},
};

struct Person {
  const char* vorname;
  bool frau;
};
constexpr Person k_vornamen[] = {
    {"Anna", true},   {"Jürgen", false}, {"Jörg", false},  {"Sören", false}, {"Björn", false},
    {"Käthe", true},  {"Günter", false}, {"Max", false},   {"Sophie", true}, {"Lena", true},
    {"Lukas", false}, {"Jonas", false},  {"Marie", true},  {"Paul", false},  {"Emma", true},
    {"Felix", false}, {"Hannah", true},  {"Leonie", true}, {"Mia", true},    {"Ben", false},
    {"Zoë", true},    {"Ömer", false},   {"Ute", true},    {"Klaus", false}, {"Bärbel", true},
};
constexpr const char* k_nachnamen[] = {
    "Müller",   "Schmidt",  "Schneider", "Fischer", "Weber",  "Meyer",    "Wagner", "Becker",
    "Schulz",   "Hoffmann", "Schäfer",   "Koch",    "Bauer",  "Richter",  "Klein",  "Wolf",
    "Schröder", "Neumann",  "Schwarz",   "Braun",   "Krüger", "Hartmann", "Lange",  "Werner",
    "Krause",   "Köhler",   "König",     "Walter",  "Huber",  "Kaiser",   "Fuchs",  "Möller",
    "Weiß",     "Jäger",    "Groß",      "Böhm",    "Krämer", "Günther",  "Kühn",   "Vogel",
};
struct City {
  const char* ort;
  const char* plz;
  const char* land;
};
constexpr City k_orte[] = {
    {"Köln", "50667", "Deutschland"},
    {"München", "80331", "Deutschland"},
    {"Düsseldorf", "40213", "Deutschland"},
    {"Nürnberg", "90402", "Deutschland"},
    {"Berlin", "10115", "Deutschland"},
    {"Hamburg", "20095", "Deutschland"},
    {"Frankfurt am Main", "60311", "Deutschland"},
    {"Stuttgart", "70173", "Deutschland"},
    {"Lübeck", "23552", "Deutschland"},
    {"Würzburg", "97070", "Deutschland"},
    {"Göttingen", "37073", "Deutschland"},
    {"Osnabrück", "49074", "Deutschland"},
    {"Saarbrücken", "66111", "Deutschland"},
    {"Fürth", "90762", "Deutschland"},
    {"Gießen", "35390", "Deutschland"},
    {"Bad Tölz", "83646", "Deutschland"},
    {"Zürich", "8001", "Schweiz"},
    {"Wien", "1010", "Österreich"},
    {"Graz", "8010", "Österreich"},
    {"Mönchengladbach", "41061", "Deutschland"},
};
constexpr const char* k_strassen[] = {
    "Hauptstraße",  "Bahnhofstraße",  "Schulstraße", "Gartenstraße", "Dorfstraße",
    "Lindenstraße", "Bergstraße",     "Kirchstraße", "Am Mühlbach",  "Königsallee",
    "Goethestraße", "Schillerstraße", "Marktplatz",  "Rosenweg",     "Brückenstraße",
};
constexpr const char* k_firmen_vorn[] = {"Bäckerei", "Schreinerei", "Blumenhaus", "Autohaus",
                                         "Gärtnerei"};
constexpr const char* k_firmen_hinten[] = {"GmbH", "KG", "GmbH & Co. KG", "e.K.", "AG", "OHG"};

struct Product {
  const char* name;
  bool clothing;
  bool reduced_tax;
  double weight;
};
constexpr Product k_produkte[] = {
    {"T-Shirt", true, false, 0.18},           {"Kapuzenpullover", true, false, 0.55},
    {"Arbeitshose", true, false, 0.7},        {"Gartenschlauch 20 m", false, false, 2.4},
    {"Straßenbesen", false, false, 1.1},      {"Gießkanne 10 l", false, false, 0.9},
    {"Blumenerde 40 l", false, true, 12.5},   {"Fußmatte", false, false, 1.6},
    {"Wärmflasche", false, false, 0.35},      {"Kaffeebecher", false, false, 0.3},
    {"Glühbirne E27", false, false, 0.05},    {"Schraubendreher-Set", false, false, 0.8},
    {"Maßband 5 m", false, false, 0.2},       {"Spülmittel Öko", false, false, 0.55},
    {"Türstopper", false, false, 0.25},       {"Bürostuhl", false, false, 14.0},
    {"Schreibtischlampe", false, false, 1.3}, {"Rasensamen 1 kg", false, true, 1.0},
    {"Heckenschere", false, false, 2.1},      {"Vogelhäuschen", false, false, 1.9},
};
constexpr const char* k_groessen[] = {"Größe S", "Größe M", "Größe L", "Größe XL"};
constexpr const char* k_farben[] = {"weiß", "grün", "blau", "schwarz", "rot"};
constexpr const char* k_versandarten[] = {"DHL Paket", "DPD", "Hermes", "GLS", "Abholung"};

// Indexes by n modulo the array size, so any 64-bit draw is a valid index. For example,
// pick(k_farben, 7) yields k_farben[2].
template <typename T, std::size_t N> const T& pick(const T (&list)[N], uint64_t n) {
  return list[n % N];
}

// Every text value enters the script through this function, so the quoting rules live in
// tsql::sqlite_literal alone.
std::string quote(std::string_view s) {
  return tsql::sqlite_literal(s);
}

std::string money_text(int64_t cents) {
  // Splits a non-negative cent count into whole units and two-digit cents: 1990 gives "19.90" and
  // 495 gives "4.95".
  return fmt::format("{}.{:02}", cents / 100, cents % 100);
}

// A date as the datetime columns store it, `day` days after 2019-01-01.
std::string datetime_after(int day, int hour, int minute) {
  // Counts day from 0 and walks whole years, then whole months. Day 0 is 2019-01-01. Day 4 * 365 +
  // 2 is 2023-01-02, because 2020 adds one leap day.
  static constexpr int k_month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = 2019;
  int month = 0;
  for (;;) {
    const bool leap = year % 4 == 0;
    const int in_year = leap ? 366 : 365;
    if (day < in_year) {
      break;
    }
    day -= in_year;
    ++year;
  }
  for (;;) {
    // February gets a 29th day in years divisible by 4.
    const int in_month = k_month_days[month] + (month == 1 && year % 4 == 0 ? 1 : 0);
    if (day < in_month) {
      break;
    }
    day -= in_month;
    ++month;
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:00.000", year, month + 1, day + 1, hour,
                     minute);
}

std::string ascii_mail_part(std::string_view s) {
  // Multi-byte UTF-8 letters are matched as whole byte sequences before any single byte is taken.
  // The apostrophe is dropped and a space becomes a hyphen, so "O'Neil" becomes "oneil" and
  // "Jürgen" becomes "juergen".
  static const std::pair<std::string_view, std::string_view> k_map[] = {
      {"ä", "ae"}, {"ö", "oe"}, {"ü", "ue"}, {"ß", "ss"}, {"Ä", "ae"},
      {"Ö", "oe"}, {"Ü", "ue"}, {"ë", "e"},  {"'", ""},   {" ", "-"}};
  std::string out;
  for (std::size_t k = 0; k < s.size();) {
    bool mapped = false;
    for (const auto& [from, to] : k_map) {
      if (s.substr(k, from.size()) == from) {
        out += to;
        k += from.size();
        mapped = true;
        break;
      }
    }
    if (!mapped) {
      // Any other byte is passed through std::tolower one at a time.
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
      ++k;
    }
  }
  return out;
}

void add_customers(std::string& sql, std::minstd_rand& rng) {
  // All customers, articles and orders draw from one shared generator. Adding or removing a draw
  // here therefore shifts every later value in the script.
  for (std::size_t k = 1; k <= k_sample_customers; ++k) {
    std::string firma, anrede, vorname, name, strasse;
    City city = pick(k_orte, rng());
    const Person& person = pick(k_vornamen, rng());
    vorname = person.vorname;
    anrede = person.frau ? "Frau" : "Herr";
    name = pick(k_nachnamen, rng());
    strasse = fmt::format("{} {}", pick(k_strassen, rng()), 1 + rng() % 120);
    const uint64_t firm = rng();
    // Every third customer is a company. An even draw puts the surname before a legal form; an odd
    // draw puts a trade before the surname. firm / 2 chooses the list entry separately from that
    // parity.
    if (k % 3 == 0) {
      firma = firm % 2 == 0 ? fmt::format("{} {}", name, pick(k_firmen_hinten, firm / 2))
                            : fmt::format("{} {}", pick(k_firmen_vorn, firm / 2), name);
    }
    // Customers 1 and 7 are overwritten with fixed values only after their draws were taken, so
    // the generator has advanced exactly as for any other customer up to this point.
    if (k == 1) {
      firma = "Müller Gartenbau GmbH", anrede = "Herr", vorname = "Jürgen", name = "Müller";
      strasse = "Hauptstraße 1", city = k_orte[0];
    } else if (k == 7) {
      firma.clear(), anrede = "Herr", vorname = "Pat", name = "O'Neil";
      strasse = "Königsallee 12", city = {"Düsseldorf", "40212", "Deutschland"};
    }
    static constexpr const char* k_rabatte[] = {"0", "0", "0", "2.5", "5", "10"};
    // Customer 1 takes no draw for the discount, so from here its sequence is one draw shorter
    // than the others'.
    const char* rabatt = k == 1 ? "5" : pick(k_rabatte, rng());
    // Every fifth customer has no mail address. The others get firstname.surname at example.de, or
    // at surname-firma.example for companies; customer 1 gets
    // juergen.mueller@mueller-firma.example.
    const std::string mail =
        k % 5 == 0 ? "NULL"
                   : quote(ascii_mail_part(vorname) + "." + ascii_mail_part(name) + "@" +
                           (firma.empty() ? std::string("example.de")
                                          : ascii_mail_part(name) + "-firma.example"));
    const uint64_t g1 = rng(), g2 = rng(), g3 = rng(), g4 = rng();
    // Builds version-4 UUID text from four draws. The OR masks force the third group to 4xxx and
    // the fourth group to the range 8000 to BFFF.
    const std::string guid = fmt::format(
        "{:08X}-{:04X}-{:04X}-{:04X}-{:08X}{:04X}", g1 & 0xFFFFFFFFu, g2 & 0xFFFF,
        0x4000 | (g2 >> 16 & 0x0FFF), 0x8000 | (g3 & 0x3FFF), g4 & 0xFFFFFFFFu, g3 >> 16 & 0xFFFF);
    // The values follow tKunde's column order in k_tables. Customer numbers start at K10001, every
    // 37th customer is blocked, and dErstellt falls k * 9 days after 2019-01-01, for example
    // 2019-01-10 09:07 for customer 1.
    sql += fmt::format(
        "INSERT INTO tKunde VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});\n",
        k, quote(fmt::format("K{:05}", 10000 + k)), firma.empty() ? "NULL" : quote(firma),
        quote(anrede), quote(vorname), quote(name), quote(strasse), quote(city.plz),
        quote(city.ort), quote(city.land), mail, rabatt, k % 37 == 0 ? 1 : 0, quote(guid),
        quote(datetime_after(static_cast<int>(k * 9), 8 + static_cast<int>(k % 10),
                             static_cast<int>(k * 7 % 60))));
  }
}

std::vector<int64_t> add_articles(std::string& sql, std::minstd_rand& rng) {
  // Indexed by article key with slot 0 unused, so add_orders can look up prices[article] for keys
  // 1 to k_sample_articles.
  std::vector<int64_t> prices(k_sample_articles + 1, 0);
  for (std::size_t k = 1; k <= k_sample_articles; ++k) {
    // Articles cycle through the 20 entries of k_produkte. Clothing takes its size from the cycle
    // number instead of the generator: article 1 is "Größe M", article 21 is "Größe L" and article
    // 41 is "Größe XL". Other products draw a colour.
    const Product& p = k_produkte[(k - 1) % std::size(k_produkte)];
    const std::string variant =
        p.clothing ? pick(k_groessen, (k - 1) / std::size(k_produkte) + 1) : pick(k_farben, rng());
    std::string name = std::string(p.name) + " " + variant;
    // Prices run from 2.90 to 181.99: between 2 and 181 whole units, plus .90 or .99.
    int64_t cents = static_cast<int64_t>(rng() % 180 + 2) * 100 + (rng() % 2 == 0 ? 90 : 99);
    int64_t stock = static_cast<int64_t>(rng() % 500);
    if (k == 1) {
      name = "T-Shirt Größe M", cents = 1990, stock = 42;
    }
    prices[k] = cents;
    // For example, 1990 cents times 45 is 89550, which is written below as 8.9550 for the
    // DECIMAL(18,4) purchase price.
    const int64_t ek_tenths_of_cent = cents * 45; // 45 % of the price, in 1/10000 units
    static constexpr const char* k_mindest[] = {"5", "10", "20", "NULL"};
    // The barcode is "40" followed by an 11-digit number, 13 characters in all, which fits
    // VARCHAR(20).
    const std::string barcode =
        k % 19 == 0 ? "NULL" : quote(fmt::format("40{:011}", 12345000000ull + k * 7919));
    const std::string description =
        k % 7 == 0
            ? "NULL"
            : quote(fmt::format("{} – hochwertige Qualität, {}.", name,
                                p.reduced_tax ? "ermäßigter Steuersatz" : "Straße & Garten"));
    // Modulo tests spread NULLs and edge values across the columns. Every 7th article has no
    // description, every 11th no purchase price, every 13th no weight and every 19th no barcode.
    // Every 17th has zero stock, every 23rd is inactive, and only every 4th has dGeaendert.
    sql += fmt::format(
        "INSERT INTO tArtikel VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});\n",
        k, quote(fmt::format("ART-{}", 10000 + k)), quote(name), description, barcode,
        money_text(cents),
        k % 11 == 0 ? "NULL"
                    : fmt::format("{}.{:04}", ek_tenths_of_cent / 10000, ek_tenths_of_cent % 10000),
        p.reduced_tax ? "7.00" : "19.00",
        k % 13 == 0 ? "NULL"
                    : fmt::format("{}", p.weight + static_cast<double>(rng() % 50) / 1000.0),
        k % 17 == 0 ? 0 : stock, pick(k_mindest, rng()), k % 23 == 0 ? 0 : 1,
        quote(datetime_after(365 + static_cast<int>(k * 3), 9, 0)),
        k % 4 == 0 ? quote(datetime_after(465 + static_cast<int>(k * 3), 14, 30)) : "NULL");
  }
  return prices;
}

void add_orders(std::string& sql, std::minstd_rand& rng, const std::vector<int64_t>& prices) {
  // Position and delivery-note keys run across all orders, starting at 1.
  std::size_t position_key = 0;
  std::size_t note_key = 0;
  // Position and delivery-note INSERTs are collected separately and appended after all orders, so
  // each row follows the tBestellung row it references.
  std::string positions, notes;
  static constexpr const char* k_notes[] = {
      "Bitte an der Hintertür abstellen – Straße gesperrt.",
      "Lieferung nur vormittags, Tor klemmt.",
      "Rechnung bitte separat an die Buchhaltung schicken.",
  };
  for (std::size_t k = 1; k <= k_sample_orders; ++k) {
    const Status status = status_of(k);
    // 4 * 365 + 1 skips 2019 to 2022, including the 2020 leap day, so order 1 falls on day 1462,
    // which is 2023-01-02.
    const int day = 4 * 365 + 1 + static_cast<int>(k); // from 2023-01-02 on
    const int hour = 7 + static_cast<int>(rng() % 12);
    const int minute = static_cast<int>(rng() % 60);
    double total = 0;
    const std::size_t count = positions_of(k);
    for (std::size_t p = 1; p <= count; ++p) {
      ++position_key;
      // The last position of every tenth order is a free-text line with no article, priced at
      // 2.50.
      const bool freetext = p == count && k % 10 == 0;
      // The modulo plus 1 keeps the article key between 1 and k_sample_articles.
      const std::size_t article = ((k * 13 + p * 29) % k_sample_articles) + 1;
      const int64_t amount = static_cast<int64_t>(1 + rng() % 5);
      const int64_t cents = freetext ? 250 : prices[article];
      static constexpr double k_discounts[] = {0.0, 0.0, 0.05, 0.1};
      const double discount = pick(k_discounts, rng());
      // The total is summed in cents as a double after the discount and rounded half up below. For
      // example, 3 × 1990 at 10 % gives 5373, which is stored as 53.73.
      total += static_cast<double>(amount * cents) * (1.0 - discount);
      // Each position's name is copied from tArtikel by a subquery, which works because every
      // article row is inserted before any position.
      positions += fmt::format(
          "INSERT INTO tBestellPos VALUES ({}, {}, {}, {}, {}, {}, {}, {});\n", position_key, k,
          freetext ? "NULL" : std::to_string(article), p,
          freetext ? quote("Geschenkverpackung")
                   : fmt::format("(SELECT cName FROM tArtikel WHERE kArtikel = {})", article),
          amount, money_text(cents), discount);
    }
    const int64_t total_cents = static_cast<int64_t>(total + 0.5);
    // Orders count as paid, with a payment date and a delivery date, in exactly the statuses that
    // get a delivery note.
    const bool paid = status != Status::offen && status != Status::storniert;
    // Shipping is free from 100.00 net and 4.95 otherwise. Every 25th order is in CHF, and every
    // 9th carries one of three notes chosen by k / 9. The customer key (k * 37) %
    // k_sample_customers + 1 stays between 1 and k_sample_customers. dLieferdatum keeps only the
    // first 10 characters, which are the date.
    sql += fmt::format(
        "INSERT INTO tBestellung VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});\n", k,
        quote(fmt::format("AU-2023-{:05}", k)), (k * 37) % k_sample_customers + 1,
        quote(status_text(status)), quote(k % 25 == 0 ? "CHF" : "EUR"), money_text(total_cents),
        total_cents >= 10000 ? "0.0000" : "4.9500", quote(datetime_after(day, hour, minute)),
        paid ? quote(datetime_after(day + 2, 10, 15)) : "NULL",
        paid ? quote(datetime_after(day + 5, 0, 0).substr(0, 10)) : "NULL",
        k % 9 == 0 ? quote(pick(k_notes, k / 9)) : "NULL");
    // Pickup notes have no tracking number, notes still In Bearbeitung have no dVersendet, and
    // only Abgeschlossen orders get a signature.
    if (has_delivery_note(k)) {
      ++note_key;
      const char* versandart = pick(k_versandarten, rng());
      const bool pickup = std::string_view(versandart) == "Abholung";
      const bool shipped = status != Status::in_bearbeitung;
      // Tracking numbers always have 12 digits, because less than 900000000 is added to
      // 100000000000.
      const uint64_t tracking = 100000000000ull + rng() % 900000000ull;
      // dVersendet is cut to whole seconds and then given seven random fraction digits to fill
      // DATETIME2(7). The signature is an 8-byte blob literal made from two draws joined by a
      // 31-bit shift.
      notes += fmt::format(
          "INSERT INTO tLieferschein VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {});\n", note_key, k,
          quote(fmt::format("LS-2023-{:05}", note_key)), quote(versandart), 1 + rng() % 3,
          pickup ? "NULL" : std::to_string(tracking), quote(datetime_after(day + 1, 9, 30)),
          shipped ? quote(datetime_after(day + 2, 16, 5).substr(0, 19) +
                          fmt::format(".{:07}", rng() % 10000000))
                  : "NULL",
          status == Status::abgeschlossen
              ? fmt::format("x'{:016X}'", (uint64_t{rng()} << 31) ^ rng())
              : "NULL");
    }
  }
  sql += positions;
  sql += notes;
}

std::string build() {
  std::string sql;
  // Tables are created in k_tables order, with each column's text coming from checked_column.
  for (const TableDef& table : k_tables) {
    std::string columns;
    for (const ColumnDef& c : table.columns) {
      columns +=
          (columns.empty() ? "\n  " : ",\n  ") + checked_column(c.name, c.type, c.constraints);
    }
    sql += fmt::format("CREATE TABLE {} ({}\n);\n", table.name, columns);
  }
  // The fixed seed makes the script identical on every run, provided customers, articles and
  // orders keep drawing in this order.
  std::minstd_rand rng(20240131);
  add_customers(sql, rng);
  const std::vector<int64_t> prices = add_articles(sql, rng);
  add_orders(sql, rng, prices);
  return sql;
}

} // namespace

// Derived from the same pure functions as the data, without building the script.
const std::size_t k_sample_positions = count_positions();
const std::size_t k_sample_delivery_notes = count_delivery_notes();

const std::string& sample_database_sql() {
  // Built on the first call. C++ initializes a function-local static only once, even with
  // concurrent callers.
  static const std::string sql = build();
  return sql;
}

const std::vector<SampleProcedure>& sample_procedures() {
  // Each entry gives a name, the typed parameters and the statements of the body. spKundeSuchen
  // builds its LIKE patterns with ||, SQLite's string concatenation.
  static const std::vector<SampleProcedure> procedures = {
      {"spLagerKorrektur",
       {{"@kArtikel", "INT"}, {"@nMenge", "INT"}},
       {"UPDATE tArtikel SET nLagerbestand = nLagerbestand + @nMenge WHERE kArtikel = @kArtikel",
        "UPDATE tArtikel SET dGeaendert = getdate() WHERE kArtikel = @kArtikel"}},
      {"spBestellungVersenden",
       {{"@kBestellung", "INT"}},
       {"UPDATE tBestellung SET cStatus = 'Versendet' WHERE kBestellung = @kBestellung",
        "UPDATE tLieferschein SET dVersendet = getdate() WHERE kBestellung = @kBestellung "
        "AND dVersendet IS NULL"}},
      {"spKundeSuchen",
       {{"@cSuche", "NVARCHAR(100)"}},
       {"SELECT kKunde, cFirma, cVorname, cName, cOrt FROM tKunde WHERE cName LIKE '%' || "
        "@cSuche || '%' OR cFirma LIKE '%' || @cSuche || '%' OR cOrt LIKE '%' || @cSuche || "
        "'%' ORDER BY kKunde"}},
  };
  return procedures;
}

} // namespace sample_sql
