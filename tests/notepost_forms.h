// SPDX-License-Identifier: MIT
// What the black-box tests of notepost send and expect back: the five fields as a query string,
// the bug file and the records that a stored comment adds, and notepost's answers.
#ifndef VREL_TESTS_NOTEPOST_FORMS_H_
#define VREL_TESTS_NOTEPOST_FORMS_H_

#include <string>

#include "common/cgi.h"
#include "common/digest.h"
#include "common/record.h"
#include "tests/harness.h"

namespace vrel::testing {

inline const std::string kBug =
    bugFile({"title", "status", "reporter", "component", "date", "details"});
inline const std::string kCaptchaIncorrect = std::string(kCgiHeader) + "Captcha incorrect";
inline const std::string kNoBug = std::string(kCgiHeader) + "<p>Unable to find bug!";
// The refusals of an answer to a picture: other words, a picture answered already.
inline const std::string kWrongWords =
    "Status: 400 Bad Request\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"
    "<p>Captcha words did not match the picture!";
inline const std::string kUsedPicture =
    "Status: 400 Bad Request\r\nContent-Type: text/html;charset=iso-8859-1\r\n\r\n"
    "<p>Captcha used already: each picture takes one answer!";

// Returns notepost's answer to a stored comment: the redirect to the bug's page.
inline std::string redirect(const std::string& bugid) {
  return "Location: ../vrel/bugview.html?id=" + bugid + "\n\n";
}

// Returns the record that a comment adds to a bug file, the digest with its markup characters as
// entities.
inline std::string record(const std::string& name, const std::string& id,
                          const std::string& comment) {
  std::string text = "\n";
  for (const std::string& line : {name, recordMark(useridhash(id)), comment}) text += line + "\n";
  return text;
}

// Returns the five fields joined as a query string or form body.
inline std::string form(const std::string& name, const std::string& id, const std::string& comment,
                        const std::string& captcha, const std::string& bugid) {
  return "name=" + name + "&id=" + id + "&comment=" + comment + "&captcha=" + captcha +
         "&bugid=" + bugid;
}

}  // namespace vrel::testing

#endif  // VREL_TESTS_NOTEPOST_FORMS_H_
