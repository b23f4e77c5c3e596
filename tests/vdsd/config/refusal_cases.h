// The refusals of a configuration file as case tables, one small file each: the refusal's exact
// text after the file and line ("%F" stands for the file's path) and the result of read_config
// (the server's start-up then ends with status 1). Read in-process and by the real program.
#pragma once

#include <string>

namespace config_test {

// One refusal and its expected outcome. The in-process test loads the text and compares both log
// and rc; the program test runs the same row through a real start-up and compares the log and the
// exit status.
struct RefusalCase {
  const char *name;
  // The words in this text decide how the program test runs it. With "testdb", "onedb", "overlay"
  // or "dc=" in it, the case is included after a prelude that loads the test module and schema;
  // otherwise it is the main file itself. Line numbers count from the top of this text either way.
  // A case that must hold the first directive has to avoid those words, as "rootdn cn=x" does.
  const char *text;  // the configuration file
  // Matched as a substring of the whole log, so other output around it does no harm. The closing
  // newline pins the end of the message, and several rows may check different lines of the same
  // refusal.
  const char *log;   // a line of the debug output
  // Rows that leave this out get 1. Only the in-process test reads it; the program test expects
  // exit status 1 whatever the value here.
  int rc = 1;
};

// The expected text with "%F" replaced by the file's path.
inline std::string Expand(std::string text, const std::string &path) {
  for (std::size_t at; (at = text.find("%F")) != std::string::npos;) text.replace(at, 2, path);
  return text;
}

inline const RefusalCase kEngine[] = {
    {"MissingArgument", "gentlehup\n", "%F: line 1: keyword <gentlehup> missing <on|off> argument\n"},
    {"ExtraCruft", "idletimeout 1 2\n", "%F: line 1: <idletimeout> extra cruft after <timeout>.\n"},
    {"DatabaseOnly", "rootdn cn=x\n",
     "%F: line 1: keyword <rootdn> only allowed within database declaration\n"},
    {"BeforeBackend", "backend testdb\ndefaultSearchBase dc=x\n",
     "%F: line 2: keyword <defaultSearchBase> must occur before any backend or database "
     "declaration\n"},
    {"BeforeDatabase", "database testdb\nallows bind_v2\n",
     "%F: line 2: keyword <allows> must occur before any database declaration\n"},
    {"OldFormat", "attributetype foo\n", "%F: line 1: <attributetype> old format not supported\n"},
    {"InvalidDN", "database testdb\nsuffix \"not a dn\"\n",
     "%F: line 2: <suffix> invalid DN 21 (Invalid syntax)\n"},
    {"NotAnInt", "idletimeout 10s\n", "%F: line 1: <idletimeout> unable to parse \"10s\" as int\n"},
    {"NotUnsigned", "index_substr_any_step -2\n",
     "%F: line 1: <index_substr_any_step> unable to parse \"-2\" as unsigned int\n"},
    {"NotALength", "sockbuf_max_incoming big\n",
     "%F: line 1: <sockbuf_max_incoming> unable to parse \"big\" as ber_len_t\n"},
    {"NotOnOff", "gentlehup maybe\n", "%F: line 1: <gentlehup> invalid value\n"},
    {"NotPositive", "index_substr_any_len 0\n", "%F: line 1: <index_substr_any_len> invalid value\n"},
    {"SetTwice", "sasl-host a\nsasl-host b\n", "%F: line 2: already set sasl-host!\n"},
};

// The wording for an unknown directive depends on the open section: none, a database, or the
// global section once an overlay has been put on it. A fourth wording, for a backend section, is
// tested in refusals_test.cpp with a context made by hand. The two include rows have no "%F"
// because their messages name the included file; the 2 is the system's error number for a missing
// file.
inline const RefusalCase kReader[] = {
    {"BadLine", "   \n", "%F: line 1: bad config line.\n"},
    {"UnknownOutside", "frobnicate 1\n",
     "%F: line 1: unknown directive <frobnicate> outside backend info and database "
     "definitions.\n"},
    {"UnknownInDatabase", "database testdb\nfrobnicate 1\n",
     "%F: line 2: unknown directive <frobnicate> inside backend database definition.\n"},
    {"UnknownInGlobalWithOverlay", "overlay ovA\nfrobnicate 1\n",
     "%F: line 2: unknown directive <frobnicate> inside global database definition.\n"},
    {"IncludeMissing", "include /nonexistent/x.conf\n",
     "could not stat config file \"/nonexistent/x.conf\": No such file or directory (2)\n"},
    {"IncludeDirectory", "include /tmp\n", "regular file expected, got \"/tmp\"\n"},
};

// A malformed number and an unknown word have separate messages. Names must match in full: "stat"
// is refused although "stats" is a level.
inline const RefusalCase kLogLevels[] = {
    {"LevelNumber", "loglevel 12x\n", "%F: line 1: <loglevel> unable to parse level \"12x\"\n"},
    {"LevelName", "loglevel stat\n", "%F: line 1: <loglevel> unknown level \"stat\"\n"},
};

inline const RefusalCase kGlobal[] = {
    {"TooFewThreads", "threads 1\n", "%F: line 1: threads=1 smaller than minimum value 2.\n"},
    {"MinAboveMax", "index_substr_if_minlen 5\n",
     "%F: line 1: <index_substr_if_minlen> invalid value (5)\n"},
    {"MaxBelowMin", "index_substr_if_maxlen 1\n",
     "%F: line 1: <index_substr_if_maxlen> invalid value (1)\n"},
    {"ServerIdTooLarge", "serverID 4096\n", "%F: line 1: <serverID> illegal server ID 4096\n"},
    {"ServerIdNotANumber", "serverID one\n", "%F: line 1: <serverID> illegal server ID one\n"},
    {"ServerIdUnqualifiedLater", "serverID 1 ldap://a.example/\nserverID 2\n",
     "%F: line 2: <serverID> unqualified server ID not allowed now 2\n"},
    {"ServerIdOnlyOne", "serverID 1\nserverID 2 ldap://a.example/\n",
     "%F: line 2: <serverID> only one server ID allowed now 2\n"},
    {"ServerIdBadUrl", "serverID 1 nourl\n", "%F: line 1: <serverID> invalid URL nourl\n"},
    {"ServerIdNotMine", "serverID 1 ldap://a.example/\n",
     "read_config: no serverID / URL match found. Check vdsd -h arguments.\n", 80},
    {"RootDseFileMissing", "rootDSE /nonexistent/root.ldif\n",
     "%F: line 1: <rootDSE> could not read file /nonexistent/root.ldif\n"},
    {"LogFileMissingDirectory", "logfile /nonexistent/dir/vdsd.log\n",
     "%F: line 1: <logfile> could not open \"/nonexistent/dir/vdsd.log\" for appending: No such "
     "file or directory\n"},
};

inline const RefusalCase kDatabase[] = {
    {"NoValidHash", "password-hash {NOPE}\n",
     "%F: line 1: <password-hash> scheme not available ({NOPE})\n"},
    {"NoValidHashAtAll", "password-hash {NOPE}\n",
     "%F: line 1: <password-hash> no valid hashes found\n"},
    {"SizeLimitWord", "sizelimit lots\n", "%F: line 1: <sizelimit> unable to parse limit \"lots\"\n"},
    {"TimeLimitWord", "timelimit later\n",
     "%F: line 1: <timelimit> unable to parse limit \"later\"\n"},
    {"SizeLimitLanguage", "sizelimit size.soft=lots\n",
     "%F: line 1: <sizelimit> unable to parse value \"size.soft=lots\"\n"},
    {"SizeLimitBelowUnlimited", "sizelimit size.hard=-2\n",
     "%F: line 1: <sizelimit> unable to parse value \"size.hard=-2\"\n"},
    {"SizeLimitTimeWord", "sizelimit time=5\n",
     "%F: line 1: <sizelimit> unable to parse limit \"time=5\"\n"},
    {"TimeLimitLanguage", "timelimit time.hard=never\n",
     "%F: line 1: <timelimit> unable to parse value \"time.hard=never\"\n"},
    {"TimeLimitUnknownPart", "timelimit time.total=5\n",
     "%F: line 1: <timelimit> unable to parse value \"time.total=5\"\n"},
    {"LimitsMissingLimits", "database testdb\nlimits users\n",
     "%F : line 2: missing arg(s) in \"limits <pattern> <limits>\" line.\n"},
    {"LimitsUnknownValue", "database testdb\nlimits users size.soft=many\n",
     "%F : line 2: unknown limit values \"size.soft=many\" in \"limits <pattern> <limits>\" "
     "line.\n"},
    {"LimitsUnknownDnModifier", "database testdb\nlimits dn.sideways=dc=a size=1\n",
     "%F : line 2: unknown DN modifier in \"dn[.{this|self}][.{exact|base|onelevel|subtree|"
     "children|regex|anonymous}]=<pattern>\" in \"limits <pattern> <limits>\" line.\n"},
    {"LimitsDnWithoutEquals", "database testdb\nlimits dn.subtree size=1\n",
     "%F : line 2: missing '=' in \"dn[.{this|self}][.{exact|base|onelevel|subtree|children|"
     "regex|anonymous}]=<pattern>\" in \"limits <pattern> <limits>\" line.\n"},
    {"LimitsSecondAnonymous", "database testdb\nlimits anonymous size=1\nlimits anonymous size=2\n",
     "%F : line 3: unable to add limit in \"limits <pattern> <limits>\" line.\n"},
    {"LimitsBadDn", "database testdb\nlimits dn.subtree=notadn size=1\n",
     "%F : line 2: unable to add limit in \"limits <pattern> <limits>\" line.\n"},
    {"LimitsBadRegex", "database testdb\nlimits dn.regex=(unclosed size=1\n",
     "%F : line 2: unable to add limit in \"limits <pattern> <limits>\" line.\n"},
    {"SubordinateWithoutSuffix", "database testdb\nsubordinate\n",
     "%F: line 2: subordinate configuration needs a suffix.\n"},
    {"SubordinateWord", "database testdb\nsuffix dc=a\nsubordinate maybe\n",
     "%F: line 3: suffix \"dc=a\": subordinate must be \"TRUE\" or \"advertise\".\n"},
    {"SuffixInFrontend", "database frontend\nsuffix dc=a\n",
     "%F: line 2: suffix <dc=a> not allowed in frontend database.\n"},
    {"SuffixInConfig", "database config\nsuffix dc=a\n",
     "%F: line 2: suffix <dc=a> not allowed in config database.\n"},
    {"SuffixMonitor", "database testdb\nsuffix cn=Monitor\n",
     "%F: line 2: <suffix> DN is reserved for monitoring vdsd (cn=Monitor)\n"},
    {"SuffixOnlyOne", "database onedb\nsuffix dc=a\nsuffix dc=b\n",
     "%F: line 3: <suffix> Only one suffix is allowed on this onedb backend\n"},
    {"SuffixTwice", "database testdb\nsuffix dc=a\nsuffix dc=a\n",
     "%F: line 3: suffix already served by this backend!.\n"},
    {"SuffixServedBefore", "database testdb\nsuffix dc=a\ndatabase testdb\nsuffix dc=b,dc=a\n",
     "%F: line 4: <suffix> namingContext \"dc=b,dc=a\" already served by a preceding testdb "
     "database serving namingContext \"dc=a\"\n"},
    {"RootPwBeforeRootDn", "database testdb\nsuffix dc=a\nrootpw secret\n",
     "%F: line 3: <rootpw> can only be set when rootdn is under suffix\n"},
    {"RootPwOutsideSuffix", "database testdb\nsuffix dc=a\nrootdn cn=m,dc=b\nrootpw secret\n",
     "%F: line 4: <rootpw> can only be set when rootdn is under suffix\n"},
    {"RestrictWord", "restrict read jump\n", "%F: line 1: <restrict> unknown operation jump\n"},
    {"AllowsWord", "allows bind_v4\n", "%F: line 1: <allows> unknown feature bind_v4\n"},
    {"DisallowsWord", "disallows bind_anon nope\n", "%F: line 1: <disallows> unknown feature nope\n"},
    {"RequireNoneLater", "require bind none\n",
     "%F: line 1: <require> \"none\" (#1) must be listed first\n"},
    {"RequireWord", "require strong telepathy\n",
     "%F: line 1: <require> unknown feature #1 \"telepathy\"\n"},
    {"SecurityFactor", "security ssf=1 strength=2\n",
     "%F: line 1: <security> unknown factor strength=2\n"},
    {"SecurityNumber", "security ssf=\n", "%F: line 1: <security> unable to parse factor \"ssf=\"\n"},
    {"ReferralWithDn", "referral ldap://h.example/dc=x\n",
     "%F: line 1: <referral> invalid URL (ldap://h.example/dc=x)\n"},
    {"ReferralNotUrl", "referral h.example\n", "%F: line 1: <referral> invalid URL (h.example)\n"},
    {"UpdateDnTwice", "database testdb\nsuffix dc=a\nupdatedn cn=r,dc=a\nupdatedn cn=s,dc=a\n",
     "%F: line 4: <updatedn> database already shadowed\n"},
    {"FrontendShadow", "database frontend\nupdatedn cn=r\n",
     "%F: line 2: frontend database cannot be shadow.\n"},
    {"UpdateRefFirst", "database testdb\nupdateref ldap://h.example/\n",
     "%F: line 2: <updateref> must appear after syncrepl or updatedn\n"},
    {"UpdateRefUrl", "database testdb\nsuffix dc=a\nupdatedn cn=r,dc=a\nupdateref x\n",
     "%F: line 4: <updateref> invalid URL (x)\n"},
    {"SearchBaseInDatabase", "database testdb\ndefaultSearchBase dc=x\n",
     "%F: line 2: keyword <defaultSearchBase> must occur before any database declaration\n"},
};

// A leading "-" on an overlay name selects the "(optional)" message, which carries file and line,
// but the read still ends with 1. Without the dash the message is the bare "not found". The
// lastmod row uses onedb because the refusal depends on the database type, while mirrormode fails
// because nothing before it made the database a shadow. In extra_attrs the known "cn" passes and
// only the unknown name is reported.
inline const RefusalCase kSections[] = {
    {"BackendType", "backend nosuch\n", "%F: line 1: <backend> failed init (nosuch)!\n"},
    {"DatabaseType", "database nosuch\n", "%F: line 1: <database> failed init (nosuch)\n"},
    {"OptionalOverlay", "database testdb\noverlay -nosuch\n",
     "%F: line 2: (optional)  overlay \"nosuch\" configuration failed.\n"},
    {"OptionalGlobalOverlay", "overlay -nosuch\n",
     "%F: line 1: (optional) global  overlay \"nosuch\" configuration failed.\n"},
    {"Overlay", "database testdb\noverlay nosuch\n", "overlay \"nosuch\" not found\n"},
    {"LastMod", "database onedb\nlastmod off\n",
     "%F: line 2: <lastmod> not available for onedb database\n"},
    {"MirrorMode", "database testdb\nmirrormode on\n",
     "%F: line 2: <mirrormode> database is not a shadow\n"},
    {"ExtraAttrs", "database testdb\nextra_attrs cn,nosuchattr\n",
     "%F: line 2: <extra_attrs> unknown attribute \"nosuchattr\"\n"},
    {"Access", "database testdb\nsuffix dc=a\naccess to * by * reed\n",
     "%F: line 3: expecting <access> got \"reed\".\n"},
};

}  // namespace config_test
