/*
 * Drives flags::FlagSet with argument lists and compares the variables it fills, the leftover
 * arguments, the returned error and the exact text it prints. Holders supplies one common set of
 * options: Declare hands the set pointers to its fields, and Parse writes the accepted values
 * through them. Most tests use the mode that returns an error to the caller, with a CapturedFd
 * where the output matters. The mode that ends the process is run in a forked child, whose output
 * and exit status the parent collects.
 */
#include "flags/flag_set.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/captured_fd.hpp"

namespace {

using flags::ErrorHandling;
using flags::FlagSet;

// A small set with one option of each kind, non-zero defaults where the kind allows.
struct Holders {
  // The string and the number start with values that differ from empty and zero, so a test can
  // tell an option left alone from one that was set to nothing.
  std::string str = "dflt";
  std::int64_t num = 5;
  bool flag = false;
  std::string other;

  // The set writes to these fields during Parse, so the object has to stay in place and alive
  // until parsing is done.
  void Declare(FlagSet& set) {
    set.StringVar(&str, "str", "a string");
    set.Int64Var(&num, "num", "a number");
    set.BoolVar(&flag, "flag", "a boolean");
    set.StringVar(&other, "other", "another string");
  }
};

// Each row lists the state of all three main options, so it also shows that the options not named
// keep their defaults. Parsing ends at the first argument that is not an option, and what follows
// goes to rest untouched, even if it looks like an option.
TEST(FlagSetParse, AcceptedFormsAndValues) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string str;
    std::int64_t num;
    bool flag;
    std::vector<std::string> rest;
  };
  // The prefix of a number chooses its base: 010 is octal 8, 0x_1_f is 1 * 16 + 15 = 31, and -0B11
  // is -3. In 0_7 the bare zero counts as the octal prefix, so an underscore may follow it.
  const Case cases[] = {
      {"nothing", {}, "dflt", 5, false, {}},
      {"one dash and a separate value", {"-str", "X"}, "X", 5, false, {}},
      {"one dash with equals", {"-str=X"}, "X", 5, false, {}},
      {"two dashes with equals", {"--str=X"}, "X", 5, false, {}},
      {"two dashes and a separate value", {"--str", "X"}, "X", 5, false, {}},
      {"empty value after equals", {"-str="}, "", 5, false, {}},
      {"later equals belong to the value", {"-str=a=b"}, "a=b", 5, false, {}},
      {"next argument taken whatever it is", {"-str", "-other"}, "-other", 5, false, {}},
      {"empty next argument", {"-str", ""}, "", 5, false, {}},
      {"last occurrence wins", {"-num=1", "-num=2", "-str=a", "--str", "b"}, "b", 2, false, {}},
      {"decimal", {"-num", "42"}, "dflt", 42, false, {}},
      {"plus sign", {"-num=+7"}, "dflt", 7, false, {}},
      {"minus sign", {"-num=-1"}, "dflt", -1, false, {}},
      {"leading zero is octal", {"-num=010"}, "dflt", 8, false, {}},
      {"zero", {"-num=0"}, "dflt", 0, false, {}},
      {"hex", {"-num=0x10"}, "dflt", 16, false, {}},
      {"hex upper prefix and digits", {"-num=0XfF"}, "dflt", 255, false, {}},
      {"octal prefix", {"-num=0o17"}, "dflt", 15, false, {}},
      {"octal upper prefix", {"-num=0O17"}, "dflt", 15, false, {}},
      {"binary", {"-num=0b101"}, "dflt", 5, false, {}},
      {"binary upper prefix, negative", {"-num=-0B11"}, "dflt", -3, false, {}},
      {"underscore between digits", {"-num=1_0"}, "dflt", 10, false, {}},
      {"underscore after a prefix", {"-num=0x_1_f"}, "dflt", 31, false, {}},
      {"underscore after a bare leading zero", {"-num=0_7"}, "dflt", 7, false, {}},
      {"largest", {"-num=9223372036854775807"}, "dflt", INT64_MAX, false, {}},
      {"smallest", {"-num=-9223372036854775808"}, "dflt", INT64_MIN, false, {}},
      {"smallest in hex", {"-num=-0x8000000000000000"}, "dflt", INT64_MIN, false, {}},
      {"boolean alone", {"-flag"}, "dflt", 5, true, {}},
      {"boolean never takes the next argument",
       {"-flag", "false", "-num=1"},
       "dflt",
       5,
       true,
       {"false", "-num=1"}},
      {"boolean false", {"-flag=true", "--flag=false"}, "dflt", 5, false, {}},
      {"a word ends parsing", {"extra", "-num=1"}, "dflt", 5, false, {"extra", "-num=1"}},
      {"a lone dash ends parsing", {"-", "-num=1"}, "dflt", 5, false, {"-", "-num=1"}},
      {"double dash is consumed", {"-num=3", "--", "-num=1"}, "dflt", 3, false, {"-num=1"}},
      {"empty argument ends parsing", {"", "-num=1"}, "dflt", 5, false, {"", "-num=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedFd out;
    FlagSet set("prog", ErrorHandling::kContinueOnError, out.fd());
    Holders h;
    h.Declare(set);
    EXPECT_FALSE(set.Parse(c.args));
    EXPECT_EQ(h.str, c.str);
    EXPECT_EQ(h.num, c.num);
    EXPECT_EQ(h.flag, c.flag);
    EXPECT_EQ(set.Args(), c.rest);
    // Accepted arguments must leave the output empty; text is expected only with a rejection or a
    // request for help.
    EXPECT_EQ(out.Text(), "");
  }
}

TEST(FlagSetParse, BooleanWords) {
  const std::pair<const char*, bool> words[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [word, want] : words) {
    SCOPED_TRACE(word);
    FlagSet set("prog", ErrorHandling::kContinueOnError, -1);
    // Starts at the opposite of the wanted value, so a Parse that accepted the word without
    // storing it would be caught.
    bool b = !want;
    set.BoolVar(&b, "b", "");
    EXPECT_FALSE(set.Parse({std::string("-b=") + word}));
    EXPECT_EQ(b, want);
  }
}

// The messages show an option with one dash however it was typed: "--num" is reported as -num.
// Only the bad-syntax message repeats the argument as given.
TEST(FlagSetParse, RejectedArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // Malformed text and values that are too large are told apart. "08" selects base 8, where 8 is
  // no digit, so it is a parse error; 2^63 is well formed but one above the largest int64, so it
  // is out of range.
  const Case cases[] = {
      {"three dashes", {"---x"}, "bad flag syntax: ---x"},
      {"equals first", {"-=x"}, "bad flag syntax: -=x"},
      {"two dashes then equals", {"--=x"}, "bad flag syntax: --=x"},
      {"not defined, value left out", {"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {"names are case-sensitive", {"-STR=X"}, "flag provided but not defined: -STR"},
      {"help with a third dash is bad syntax", {"---help"}, "bad flag syntax: ---help"},
      {"missing value", {"-num=1", "-str"}, "flag needs an argument: -str"},
      {"missing integer value", {"--num"}, "flag needs an argument: -num"},
      {"boolean word", {"-flag=yes"}, "invalid boolean value \"yes\" for -flag: parse error"},
      {"empty boolean", {"-flag="}, "invalid boolean value \"\" for -flag: parse error"},
      {"boolean value is quoted",
       {"-flag=a\"b\n"},
       "invalid boolean value \"a\\\"b\\n\" for -flag: parse error"},
      {"letters", {"-num=abc"}, "invalid value \"abc\" for flag -num: parse error"},
      {"empty integer", {"-num="}, "invalid value \"\" for flag -num: parse error"},
      {"sign alone", {"-num", "-"}, "invalid value \"-\" for flag -num: parse error"},
      {"two signs", {"-num=+-1"}, "invalid value \"+-1\" for flag -num: parse error"},
      {"leading blank", {"-num= 1"}, "invalid value \" 1\" for flag -num: parse error"},
      {"trailing garbage", {"-num=12x"}, "invalid value \"12x\" for flag -num: parse error"},
      {"octal digit out of base", {"-num=08"}, "invalid value \"08\" for flag -num: parse error"},
      {"binary digit out of base", {"-num=0b2"}, "invalid value \"0b2\" for flag -num: parse error"},
      {"prefix without digits", {"-num=0x"}, "invalid value \"0x\" for flag -num: parse error"},
      {"prefix and underscore only", {"-num=0x_"}, "invalid value \"0x_\" for flag -num: parse error"},
      {"leading underscore", {"-num=_1"}, "invalid value \"_1\" for flag -num: parse error"},
      {"trailing underscore", {"-num=1_"}, "invalid value \"1_\" for flag -num: parse error"},
      {"double underscore", {"-num=1__0"}, "invalid value \"1__0\" for flag -num: parse error"},
      {"underscore after sign", {"-num=-_1"}, "invalid value \"-_1\" for flag -num: parse error"},
      {"decimal point", {"-num=1.5"}, "invalid value \"1.5\" for flag -num: parse error"},
      {"two to the 63",
       {"-num=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -num: value out of range"},
      {"below the smallest",
       {"-num=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -num: value out of range"},
      {"far out of range",
       {"-num=0xffffffffffffffffffffffff"},
       "invalid value \"0xffffffffffffffffffffffff\" for flag -num: value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedFd out;
    FlagSet set("prog", ErrorHandling::kContinueOnError, out.fd());
    Holders h;
    h.Declare(set);
    const rc::Error err = set.Parse(c.args);
    EXPECT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    // The user sees the same text as the caller gets, then a line break and the full usage
    // listing.
    EXPECT_EQ(out.Text(), c.message + "\n" + set.Usage());
  }
}

// Arguments take effect one by one and are not undone: "a" stays although a later argument fails,
// the rejected number leaves the default 5 in place, and the second -str is never reached.
TEST(FlagSetParse, ParsingStopsAtTheFirstRejectedArgument) {
  FlagSet set("prog", ErrorHandling::kContinueOnError, -1);
  Holders h;
  h.Declare(set);
  EXPECT_TRUE(set.Parse({"-str=a", "-num=x", "-str=b"}));
  EXPECT_EQ(h.str, "a");
  EXPECT_EQ(h.num, 5);
}

// With no such option declared, h and help ask for the listing, with one dash or two, and a value
// after the equals sign makes no difference. The caller gets kHelpRequested as an error, but that
// text is not printed: the output is the usage alone.
TEST(FlagSetParse, HelpWhenNotDeclared) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1", "--h=x"}) {
    SCOPED_TRACE(arg);
    testsupport::CapturedFd out;
    FlagSet set("prog", ErrorHandling::kContinueOnError, out.fd());
    Holders h;
    h.Declare(set);
    EXPECT_EQ(set.Parse({arg}).message(), flags::kHelpRequested);
    EXPECT_EQ(out.Text(), set.Usage());
  }
}

TEST(FlagSetParse, DeclaredHelpIsAnOrdinaryOption) {
  FlagSet set("prog", ErrorHandling::kContinueOnError, -1);
  bool help = false;
  set.BoolVar(&help, "help", "");
  EXPECT_FALSE(set.Parse({"-help"}));
  EXPECT_TRUE(help);
  // With -h still undeclared, it keeps its built-in meaning and returns the help error.
  EXPECT_TRUE(set.Parse({"-h"}));  // only the declared name is taken over
}

TEST(FlagSetUsage, EntriesSortedWithTypeWordsAndDefaults) {
  FlagSet set("./bin/my prog", ErrorHandling::kContinueOnError, -1);
  // The secret has a non-empty default on purpose, to show that the listing leaves it out where an
  // ordinary string would have it quoted.
  std::string zero_str, str = "a \"q\"\tb", secret = "hunter2";
  std::int64_t zero_num = 0, num = -3;
  bool zero_bool = false, on = true, short_on = true;
  std::string short_str = "v";
  // Declared out of order: the listing sorts by byte value (upper case before lower case).
  set.StringVar(&str, "str", "quoted default");
  set.Int64Var(&zero_num, "zero-num", "no default shown");
  set.BoolVar(&on, "on", "line one\nline two");
  set.StringVar(&zero_str, "Zero-str", "empty default");
  set.Int64Var(&num, "num", "negative");
  set.BoolVar(&zero_bool, "off", "");
  set.BoolVar(&short_on, "b", "short boolean");
  set.StringVar(&short_str, "s", "short string");
  set.SecretStringVar(&secret, "secret", "never shown");
  // The description shares the line only while the entry is at most four characters long: "  -b"
  // is four and stays on one line, "  -ab" is five and moves the text to the next.
  set.BoolVar(&zero_bool, "ab", "one past four characters");
  str = "changed later";  // the default text is fixed at declaration

  // A default is left out when it is the type's zero value: empty, 0 or false. Strings are quoted
  // with escapes, numbers and booleans are bare. Each line of a description gets its own indent,
  // and an empty description still leaves an indented line, as under -off.
  const std::string want =
      "  -Zero-str string\n"
      "    \tempty default\n"
      "  -ab\n"
      "    \tone past four characters\n"
      "  -b\tshort boolean (default true)\n"
      "  -num int\n"
      "    \tnegative (default -3)\n"
      "  -off\n"
      "    \t\n"
      "  -on\n"
      "    \tline one\n"
      "    \tline two (default true)\n"
      "  -s string\n"
      "    \tshort string (default \"v\")\n"
      "  -secret string\n"
      "    \tnever shown\n"
      "  -str string\n"
      "    \tquoted default (default \"a \\\"q\\\"\\tb\")\n"
      "  -zero-num int\n"
      "    \tno default shown\n";
  EXPECT_EQ(set.Defaults(), want);
  EXPECT_EQ(set.Usage(), "Usage of ./bin/my prog:\n" + want);
}

TEST(FlagSetUsage, PrintDefaultsWritesTheEntries) {
  testsupport::CapturedFd out;
  FlagSet set("prog", ErrorHandling::kContinueOnError, out.fd());
  Holders h;
  h.Declare(set);
  // Writes the entries without the "Usage of" heading, which belongs to Usage.
  set.PrintDefaults();
  EXPECT_EQ(out.Text(), set.Defaults());
}

TEST(FlagSetDeathTest, RedeclaringANameAborts) {
  // The set writes to standard error, descriptor 2, because EXPECT_DEATH matches its pattern
  // against what the dying process prints there.
  FlagSet set("prog", ErrorHandling::kContinueOnError, 2);
  std::string a, b;
  set.StringVar(&a, "x", "");
  // The second declaration has its own variable, so it is the repeated name alone that aborts.
  EXPECT_DEATH(set.StringVar(&b, "x", ""), "flag redefined: x");
}

// In exit-on-error mode the set ends the process: rejected arguments with status 2 after the message
// and the listing, help with status 0 after the listing alone.
TEST(FlagSetDeathTest, ExitOnError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  // A set with the same program name and options supplies the expected listing. It returns errors
  // instead of exiting, so it can be used in the test process itself.
  FlagSet listing("prog", ErrorHandling::kContinueOnError, -1);
  Holders lh;
  lh.Declare(listing);
  const std::string usage = listing.Usage();
  // In the first help row -str=a is accepted before help is asked for, yet the listing must still
  // show the default "dflt" and not the value just set.
  const Case cases[] = {
      {"bad syntax", {"-=x"}, 2, "bad flag syntax: -=x\n" + usage},
      {"not defined", {"-nosuch"}, 2, "flag provided but not defined: -nosuch\n" + usage},
      {"missing value", {"-str"}, 2, "flag needs an argument: -str\n" + usage},
      {"bad integer", {"-num=abc"}, 2, "invalid value \"abc\" for flag -num: parse error\n" + usage},
      {"bad boolean", {"-flag=yes"}, 2, "invalid boolean value \"yes\" for -flag: parse error\n" + usage},
      {"help", {"-str=a", "--help"}, 0, usage},
      {"help with a value", {"-help=1"}, 0, usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child writes through a pipe so that the parent sees the bytes exactly.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::alarm(30);  // bounds a child that would otherwise never end
      // The set is created in the child, on the write end of the pipe, so the exit it makes ends
      // the child and not the test program.
      FlagSet set("prog", ErrorHandling::kExitOnError, fds[1]);
      Holders h;
      h.Declare(set);
      set.Parse(c.args);
      ::_exit(99);  // parse returned: the set did not end the process
    }
    ::close(fds[1]);
    // Reads to the end of the pipe before waiting for the child; the other way round, a child
    // blocked on a full pipe would never end. The end is seen only once all write ends are closed,
    // which is why the parent closes its own first.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child stopped by the alarm ends by a signal, not by an exit, so it fails here before its
    // status is compared.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(got, c.output);
  }
}

}  // namespace
