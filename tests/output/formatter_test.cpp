/*
 * Checks the four output formatters and the factory that picks one by format name. Each Format
 * call turns a header list and rows of string cells into one finished string. The table pads every
 * column but the last, JSON emits an array of objects with sorted members, and TSV and CSV print
 * the header line only when built with true. Unknown or differently cased names fall back to the
 * table, which is not a machine format.
 */
#include "output/formatter.hpp"

#include <gtest/gtest.h>

namespace ruvo::output {
namespace {

const std::vector<std::string> kHeaders = {"NAME", "REPO"};

TEST(Formatter, TablePadsInnerColumnsOnly) {
    TableFormatter t;
    // NAME is 4 bytes wide and the widest cell below it is 1 byte, so the first column is 4 wide
    // plus two spaces; REPO, the last column, is not padded.
    EXPECT_EQ(t.Format(kHeaders, {{"a", "x/y"}}), "NAME  REPO\na     x/y\n");
    EXPECT_EQ(t.Format(kHeaders, {}), "NAME  REPO\n");
    EXPECT_EQ(t.Format({}, {{"a"}}), "");
    // Empty last cell ends in the padding plus separator; short rows end early;
    // extra cells are printed unpadded.
    EXPECT_EQ(t.Format(kHeaders, {{"longname", ""}, {"b"}, {"c", "d", "extra", "more"}}),
              "NAME      REPO\nlongname  \nb\nc         d     extra  more\n");
    // Widths are byte counts.
    EXPECT_EQ(t.Format({"N", "X"}, {{"\xC3\xA9", "1"}}), "N   X\n\xC3\xA9  1\n");
}

TEST(Formatter, JsonSortsMembersEscapesAndDropsMissingCells) {
    JSONFormatter j;
    // With duplicate headers the later cell wins ("second"), and a one-cell row yields only the
    // first header's member.
    EXPECT_EQ(j.Format({"name", "a", "name"}, {{"first", "&<", "second"}, {"only"}}),
              "[{\"a\":\"\\u0026\\u003c\",\"name\":\"second\"},{\"name\":\"only\"}]\n");
    EXPECT_EQ(j.Format(kHeaders, {}), "[]\n");
}

TEST(Formatter, TsvAndCsv) {
    EXPECT_EQ(TSVFormatter(false).Format(kHeaders, {}), "");
    EXPECT_EQ(TSVFormatter(true).Format(kHeaders, {}), "NAME\tREPO\n");
    EXPECT_EQ(TSVFormatter(true).Format(kHeaders, {{"a", "b\tc"}, {}}), "NAME\tREPO\na\tb\tc\n\n");
    CSVFormatter csv(true);
    EXPECT_EQ(csv.Format(kHeaders, {{"a,b", "say \"hi\""}, {" lead", ""}, {"\\.", "x", "extra"}, {"line\nbreak"}}),
              "NAME,REPO\n\"a,b\",\"say \"\"hi\"\"\"\n\" lead\",\n\"\\.\",x,extra\n\"line\nbreak\"\n");
    EXPECT_EQ(CSVFormatter(false).Format(kHeaders, {{"a"}}), "a\n");
}

TEST(Formatter, NamesAndFactory) {
    struct Case {
        const char* Format;
        const char* Name;
        bool Machine;
    };
    const Case cases[] = {{"csv", "CSV", true},  {"tsv", "TSV", true},   {"json", "JSON", true},
                          {"csv-with-header", "CSV", true}, {"tsv-with-header", "TSV", true},
                          {"table", "Table", false}, {"JSON", "Table", false}, {"", "Table", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(NewFormatter(c.Format)->Name(), c.Name) << c.Format;
        EXPECT_EQ(IsMachineFormat(c.Format), c.Machine) << c.Format;
    }
    EXPECT_EQ(NewFormatter("csv-with-header")->Format({"h"}, {}), "h\n");
    EXPECT_EQ(NewFormatter("csv")->Format({"h"}, {}), "");
}

}  // namespace
}  // namespace ruvo::output
