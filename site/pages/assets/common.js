// SPDX-License-Identifier: MIT
// Shared pieces of the tracker's pages: ISO-8859-1 text in and out, and the readers of what the
// CGI programs answer. Nothing here touches the page; the page scripts do that.

// The texts that notepost answers with when it refuses a comment, without their markup.
export const REFUSALS = [
  'Captcha incorrect',
  'Captcha words did not match the picture!',
  'Captcha expired: the picture is too old!',
  'Captcha used already: each picture takes one answer!',
  'Form sent from another site!',
  'Answers are taken by POST only!',
  'Unable to find bug!',
  'Name too long!',
  'User id too long!',
  'Comment too long!',
  'Request too large!',
  'Unable to save comment!',
  // Server faults (500, and 503 for a bug whose lock stayed taken), never the visitor's mistake.
  'Comment not saved: the server could not store it. Please try again later!',
  'The server failed while saving the comment; it may have been saved. Look at the bug\'s ' +
      'page before sending it again!',
  'Server error: the comment was not saved. Please try again later!',
  'Server error: the bug cannot be written to, so the comment was not saved. Please tell the ' +
      'site\'s admin!',
  'The bug is busy: the comment was not saved. Please try again in a moment!',
  // 503 while the moderators' queue is full.
  'Too many posts wait for a moderator: please try again later!',
];

// The texts that newticket answers with when it refuses a bug, without their markup.
export const FILING_REFUSALS = [
  'Captcha incorrect',
  'Captcha words did not match the picture!',
  'Captcha expired: the picture is too old!',
  'Captcha used already: each picture takes one answer!',
  'Form sent from another site!',
  'Answers are taken by POST only!',
  'Title missing!',
  'Title too long!',
  'Component too long!',
  'Reporter too long!',
  'Details too long!',
  'Request too large!',
  'Unable to save bug!',
  // 500 for a bug folder the server may not write.
  'Server error: the bug cannot be stored, as the server may not write its files. Please tell ' +
      'the site\'s admin!',
  'Too many posts wait for a moderator: please try again later!',
];

// What the pages say when a post is kept for a moderator (202) rather than shown.
export const HELD_COMMENT = 'Thank you: your comment was received and waits for a moderator ' +
    'before it is shown.';
export const HELD_BUG = 'Thank you: your bug was received and waits for a moderator before it ' +
    'is filed.';

// What the forms say for each refusal of an answer to a picture, with what to do next; the
// picture is used up or gone in each case, and a new one is shown.
export const PICTURE_REFUSALS = {
  'Captcha words did not match the picture!': 'The words did not match the picture. Look ' +
      'closely at the new picture (or listen to it) and type its two words.',
  'Captcha expired: the picture is too old!': 'The picture had expired: it was shown too long ' +
      'ago. Type the words of the new picture without a long pause.',
  'Captcha used already: each picture takes one answer!': 'That picture had been answered ' +
      'already (perhaps from another tab); each takes one answer. Type the words of the new ' +
      'picture.',
};

// The texts that ticketpage answers with instead of a bug file.
export const BUG_ERRORS = [
  'Error reteriveing bugs, contact the admin!',
  'Error finding file id',
  'Invalid!',
  'Unable to open bug file!',
];

// Most characters of each comment field as sent, percent escapes counted as three.
export const LIMITS = { name: 14, id: 19, comment: 2047, captcha: 24 };

// The same for the fields of a new bug.
export const BUG_LIMITS = { title: 200, component: 60, reporter: 60, details: 4000, captcha: 24 };

// How the limits are counted, in the words the forms use beside each field.
export const COUNTING = 'accented letters, line breaks and signs other than - . _ * count as ' +
    'three, any other character (\u2019, \u20ac, an emoji) as 12 to 16';

// Returns the text of bytes read as ISO-8859-1: every byte is the character of that code.
export function latin1(bytes) {
  const view = new Uint8Array(bytes);
  let text = '';
  for (let at = 0; at < view.length; at += 8192) {
    text += String.fromCharCode.apply(null, view.subarray(at, at + 8192));
  }
  return text;
}

// Returns the first character of text that cannot be sent (NUL, which would end the stored
// text), or null when there is none. Any other character can: one outside ISO-8859-1 goes as
// the text of its character reference (formEncode).
export function unsendable(text) {
  for (const c of text) {
    if (c.codePointAt(0) === 0) return c;
  }
  return null;
}

// Returns text percent-encoded as ISO-8859-1 bytes, the way a form in that character set is
// sent: letters, digits and *-._ as they are, a space as "+", any other byte as %XX. A line
// break is sent as %0A alone. A character outside ISO-8859-1 is sent as the text "&#N;" (N its
// code point in decimal), which the readers show as that character again. Callers check the
// text with unsendable() first.
export function formEncode(text) {
  let out = '';
  for (const c of text) {
    const code = c.codePointAt(0);
    if (/[A-Za-z0-9*\-._]/.test(c)) {
      out += c;
    } else if (code === 32) {
      out += '+';
    } else if (code > 255) {
      out += '%26%23' + code + '%3B';
    } else {
      out += '%' + code.toString(16).toUpperCase().padStart(2, '0');
    }
  }
  return out;
}

// The format characters (Unicode category Cf, as of Unicode 15), first and last of each range:
// they draw nothing but change how the text around them reads (a right-to-left override turns
// a comment around). The same table as common/unicode.h's kFormatControls, which a test checks.
const FORMAT_CONTROLS = [
  [0xad, 0xad], [0x600, 0x605], [0x61c, 0x61c], [0x6dd, 0x6dd], [0x70f, 0x70f], [0x890, 0x891],
  [0x8e2, 0x8e2], [0x180e, 0x180e], [0x200b, 0x200f], [0x202a, 0x202e], [0x2060, 0x2064],
  [0x2066, 0x206f], [0xfeff, 0xfeff], [0xfff9, 0xfffb], [0x110bd, 0x110bd], [0x110cd, 0x110cd],
  [0x13430, 0x1343f], [0x1bca0, 0x1bca3], [0x1d173, 0x1d17a], [0xe0001, 0xe0001],
  [0xe0020, 0xe007f],
];

// Returns true for the code point of a format character.
export function isFormatControl(code) {
  return FORMAT_CONTROLS.some(([first, last]) => code >= first && code <= last);
}

// Returns the character that a reference's decimal digits name when the readers show it as
// that character: a code point above ISO-8859-1 that is a Unicode scalar value and no format
// character; else null.
export function referencedChar(digits) {
  if (!/^[0-9]{1,7}$/.test(digits)) return null;
  const code = Number(digits);
  if (code <= 255 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return null;
  if (isFormatControl(code)) return null;
  return String.fromCodePoint(code);
}

// Returns the text that a stored line stands for: notepost and newticket keep & < > " ' and the
// backslash as the entities &amp; &lt; &gt; &quot; &#39; &#92;, which turn back into their
// characters here, once; a sent "&#N;" (stored "&amp;#N;") with N above 255 and a valid code
// point shows as that character unless it is a format character, any other as typed.
export function unescapeStored(text) {
  const chars = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", '#92': '\\' };
  return text.replace(/&amp;#([0-9]{1,7});|&(amp|lt|gt|quot|#39|#92);/g,
      (whole, digits, name) => {
        if (digits === undefined) return chars[name];
        return referencedChar(digits) ?? '&#' + digits + ';';
      });
}

// Returns the lines that a stored text stands for: a line break is stored as the two characters
// backslash and n, and a backslash that was sent as &#92;, so the text is split before the
// entities turn back (a sent backslash before an n stays two characters).
export function storedLines(text) {
  return text.split('\\n').map(unescapeStored);
}

// The status line (a bug's second line) of a bug that the moderators have removed.
export const REMOVED = 'removed';

// The labels of a bug's summary lines after its title, in the header's order; the sixth line,
// the details, is shown apart.
export const SUMMARY_LABELS = ['Status', 'Reporter', 'Component', 'Filed'];

// Returns the colour family of a status badge: "open", "done", "muted" or "other". The badge
// always shows the status's own text too, so the colour never carries it alone.
export function statusTone(status) {
  const word = status.trim().toLowerCase();
  if (['open', 'new', 'confirmed', 'reopened', 'assigned', 'in progress'].includes(word)) {
    return 'open';
  }
  if (['fixed', 'closed', 'resolved', 'done', 'verified', 'released'].includes(word)) return 'done';
  if (['wontfix', "won't fix", 'invalid', 'duplicate', 'rejected', 'removed', 'worksforme']
      .includes(word)) {
    return 'muted';
  }
  return 'other';
}

// Returns the sentence shown for a bug that ticketpage does not hand out, by its answer.
export function missingBugText(id, answer) {
  switch (answer) {
    case 'Invalid!':
    case 'Error finding file id':
      return 'There is no bug #' + id + ' in this tracker. It may have been given a wrong ' +
          'number: see the list of all bugs.';
    default:
      return 'Bug #' + id + ' cannot be shown just now: the tracker could not read it. ' +
          'Please try again later.';
  }
}

// The key under which a tab remembers the bug it has just filed, so that the bug's page says so.
export const FILED_KEY = 'vrel.filed';

// Returns the canonical text of a bug id taken from a page address (digits, no leading zero),
// or null when it is no bug id.
export function bugIdFrom(text) {
  if (text === null || !/^[0-9]{1,19}$/.test(text)) return null;
  const id = text.replace(/^0+/, '');
  return id === '' ? null : id;
}

// Reads recentfeed's answer. Returns the entries in order, each either
// { id, summary: [five lines], comments } or { id, missing: true } for a bug file that could not
// be opened, and broken: true when the text stopped making sense before its end.
export function parseList(text) {
  const lines = text.split('\n');
  if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  const entries = [];
  let at = 0;
  while (at < lines.length) {
    const missing = /^Error opening bug:\.\.\/vrel\/bugs\/(-?[0-9]+)$/.exec(lines[at]);
    if (missing && at + 1 < lines.length && lines[at + 1].startsWith('<br/>')) {
      // The "<br/>" after the error line stands before the next group's first line.
      entries.push({ id: missing[1], missing: true });
      lines[at + 1] = lines[at + 1].slice('<br/>'.length);
      at += 1;
      if (at === lines.length - 1 && lines[at] === '') break;
      continue;
    }
    const group = lines.slice(at, at + 7);
    if (group.length < 7 || !/^[0-9]+$/.test(group[5]) || !/^-?[0-9]+$/.test(group[6])) {
      return { entries, broken: true };
    }
    entries.push({ id: group[6], summary: group.slice(0, 5), comments: Number(group[5]) });
    at += 7;
  }
  return { entries, broken: false };
}

// The start of bugsearch's last line when there is more to search, before the id to search
// below.
export const MORE = 'more before=';

// bugsearch's last line from the search index: the bugs that match the whole search, "found N",
// or "found more than N" past the count's bound.
const FOUND = /^found (more than )?([0-9]{1,15})$/;

// Reads bugsearch's answer: recentfeed's groups, then, when there is more, a line
// "more before=N", then from the search index a last line "found N" (a search of the bug files
// counts nothing). Returns parseList's { entries, broken }, more: N or null, and found:
// { count, atLeast } (atLeast for "more than") or null.
export function parseSearch(text) {
  const lines = text.split('\n');
  if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  let found = null;
  const counted = lines.length > 0 ? FOUND.exec(lines[lines.length - 1]) : null;
  if (counted !== null) {
    found = { count: Number(counted[2]), atLeast: counted[1] !== undefined };
    lines.pop();
  }
  let more = null;
  const last = lines.length > 0 ? lines[lines.length - 1] : '';
  if (last.startsWith(MORE) && bugIdFrom(last.slice(MORE.length)) !== null) {
    more = bugIdFrom(last.slice(MORE.length));
    lines.pop();
  }
  return { ...parseList(lines.length > 0 ? lines.join('\n') + '\n' : ''), more, found };
}

// Returns what the page says of a search's count: "1 bug matches", "More than 10000 bugs
// match"; null when the answer counted nothing.
export function foundText(found) {
  if (found === null) return null;
  if (found.atLeast) return 'More than ' + found.count + ' bugs match';
  return found.count + (found.count === 1 ? ' bug matches' : ' bugs match');
}

// The fields of a search, as a page address gives them: { q, status, component }, each
// trimmed; null when all are empty, which is the plain bug list.
export function searchOf(params) {
  const search = {};
  for (const key of ['q', 'status', 'component']) search[key] = (params.get(key) ?? '').trim();
  return search.q === '' && search.status === '' && search.component === '' ? null : search;
}

// Returns the query string of a search for bugsearch, each value sent as the forms send text,
// with before=N when it goes below N.
export function searchQuery(search, before = null) {
  const parts = ['q', 'status', 'component']
      .filter((key) => search[key] !== '')
      .map((key) => key + '=' + formEncode(search[key]));
  if (before !== null) parts.push('before=' + before);
  return parts.join('&');
}

// Returns the address of the list page that shows a search (its first page, or the one below
// before), so that the search can be shared as a link.
export function searchAddress(search, before = null) {
  const params = new URLSearchParams();
  for (const key of ['q', 'status', 'component']) {
    if (search[key] !== '') params.set(key, search[key]);
  }
  if (before !== null) params.set('before', before);
  return 'index.html?' + params.toString();
}

// Reads a bug file: { header: [six lines], comments: [{ name, mark, text }], rest, whole } where
// rest holds the lines after the last whole comment record that do not form one (empty when the
// file is sound), and whole counts the comments that end with their line feed (a last one cut
// short is shown but is no whole record). Names and comments are returned as stored, entities
// and "\n" included.
export function parseBug(text) {
  const lines = text.split('\n');
  if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  const header = lines.slice(0, 6);
  while (header.length < 6) header.push('');
  const comments = [];
  let at = 6;
  while (at + 4 <= lines.length && lines[at] === '') {
    comments.push({ name: lines[at + 1], mark: lines[at + 2], text: lines[at + 3] });
    at += 4;
  }
  const rest = lines.slice(at);
  const cut = comments.length > 0 && rest.length === 0 && !text.endsWith('\n');
  return { header, comments, rest, whole: comments.length - (cut ? 1 : 0) };
}

// A stored time in bugdates's answers, "YYYY-MM-DDThh:mm:ssZ", and a filing date "YYYY-MM-DD".
const STORED_TIME = /^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$/;
const FILED_DATE = /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/;

// Reads bugdates's answer for one bug: { count, times } where times maps a comment's place
// (from 1) to the time it was stored; null when the answer is not one.
export function parseDates(text) {
  const lines = text.split('\n');
  if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  const head = /^comments ([0-9]{1,9})$/.exec(lines[0] ?? '');
  if (head === null) return null;
  const times = new Map();
  for (const line of lines.slice(1)) {
    const [place, time, extra] = line.split(' ');
    if (extra !== undefined || !/^[1-9][0-9]{0,8}$/.test(place) || !STORED_TIME.test(time ?? '')) {
      return null;
    }
    times.set(Number(place), time);
  }
  return { count: Number(head[1]), times };
}

// Reads bugdates's answer for a list: a map from bug id to { kind: 'comment' or 'filed', time };
// lines that are not one are left out.
export function parseActivity(text) {
  const activity = new Map();
  for (const line of text.split('\n')) {
    const [id, kind, time, extra] = line.split(' ');
    if (extra !== undefined || bugIdFrom(id ?? null) !== id) continue;
    if ((kind === 'comment' && STORED_TIME.test(time)) || (kind === 'filed' && FILED_DATE.test(time))) {
      activity.set(id, { kind, time });
    }
  }
  return activity;
}

// Returns the words of a stored time in the visitor's time zone and locale, or of a filing date:
// a UTC day without its time (which no time zone can move, so it says UTC), in the same
// format as the times' dates.
export function timeWords(time) {
  if (FILED_DATE.test(time)) {
    return new Date(time + 'T00:00:00Z').toLocaleDateString(undefined,
        { dateStyle: 'medium', timeZone: 'UTC' }) + ' UTC';
  }
  return new Date(time).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// Returns a bug's date line when it is a filing date alone, a real day "YYYY-MM-DD"; else null
// (the line is then shown as it is).
export function filedDay(line) {
  if (!FILED_DATE.test(line)) return null;
  const day = new Date(line + 'T00:00:00Z');
  return !Number.isNaN(day.getTime()) && day.toISOString().startsWith(line) ? line : null;
}

// Returns a <time> element of a stored time or a filing date, shown by timeWords.
export function timeElement(time) {
  const element = document.createElement('time');
  element.dateTime = time;
  element.textContent = timeWords(time);
  return element;
}

// Shows the times and filing dates of a page made on the server (bugpage), which it writes in
// UTC, as timeWords does.
export function localizeTimes(root) {
  for (const element of root.querySelectorAll('time[datetime]')) {
    element.textContent = timeWords(element.dateTime);
  }
}

// Returns the page's kind when bugpage made it ("bug", "list", "missing", "follow"), or null when the
// script is to fetch and fill it.
export function serverMade() {
  return document.querySelector('main')?.dataset.server ?? null;
}

// Returns the small shape drawn from a stored mark (its bytes as characters), as SVG text hidden
// from screen readers: a 4x4 grid mirrored left to right, its cells and colour from the FNV-1a
// hash of the bytes. bugpage draws the same (markShape in bugpage/page.h).
export function markShape(stored) {
  let hash = 2166136261;
  for (let i = 0; i < stored.length; i++) {
    hash = Math.imul(hash ^ (stored.charCodeAt(i) & 0xff), 16777619) >>> 0;
  }
  let path = '';
  for (let row = 0; row < 4; row++) {
    for (let column = 0; column < 2; column++) {
      if (((hash >>> (row * 2 + column)) & 1) === 0) continue;
      for (const x of [column, 3 - column]) path += `M${x} ${row}h1v1h-1z`;
    }
  }
  return '<svg class="mark-shape" width="16" height="16" viewBox="0 0 4 4" aria-hidden="true">' +
    `<path fill="hsl(${(hash >>> 8) % 360},60%,35%)" d="${path}"/></svg>`;
}

// Fetches url and returns { status, redirected, url, retryAfter, text } with the body read as
// ISO-8859-1. With the default redirect: 'manual' a redirect is not followed and comes back with
// redirected true and status 0; with redirect: 'follow' it is followed and url tells where to.
// retryAfter is the Retry-After header, or null. Network failures throw.
export async function fetchText(url, options = {}) {
  const response = await fetch(url, { cache: 'no-store', redirect: 'manual', ...options });
  if (response.type === 'opaqueredirect') {
    return { status: 0, redirected: true, url: '', retryAfter: null, text: '' };
  }
  return {
    status: response.status,
    redirected: response.redirected,
    url: response.url,
    retryAfter: response.headers.get('Retry-After'),
    text: latin1(await response.arrayBuffer()),
  };
}

// Returns how long a wait of Retry-After's seconds is, in words ("4 minutes", "1 hour and 5
// minutes"), rounded up to a whole minute from a minute on; null when the header holds no
// number of seconds (it may also be a date, which the programs never send).
export function waitWords(retryAfter) {
  if (retryAfter === null || !/^[0-9]{1,10}$/.test(retryAfter.trim())) return null;
  const seconds = Math.max(1, Number(retryAfter.trim()));
  const count = (n, unit) => n + ' ' + unit + (n === 1 ? '' : 's');
  if (seconds < 60) return count(seconds, 'second');
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return count(minutes, 'minute');
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? count(hours, 'hour') : count(hours, 'hour') + ' and ' + count(rest, 'minute');
}

// The answers of the guards that the programs pass before they look at the picture: a post
// refused with one of them leaves its picture good for another try.
const GUARD_ANSWERS = {
  429: '<p>Too many requests, try again later!',
  403: '<p>Not allowed!',
  503: '<p>Too busy, try again later!',
};

// Returns what to do after a refusal that the programs give by status rather than by text: a
// per-address limit (429), a ban (403 with "<p>Not allowed!", where the web server's own 403 is
// a refusal of the address asked for) and a full captcha store (503), with how long to wait
// from Retry-After; null for any other answer. action names what to do again after the wait
// ("try again", "ask for a new picture").
export function guardAdvice(answer, action = 'try again') {
  const wait = waitWords(answer.retryAfter);
  switch (answer.status) {
    case 429:
      return 'Please wait ' + (wait ?? 'a while') + ' and ' + action + '.';
    case 403:
      if (answer.text !== GUARD_ANSWERS[403]) return null;
      return 'This tracker takes no posts from your address or with this user id.';
    case 503:
      return 'The tracker is too busy just now: please wait ' + (wait ?? 'a minute') + ' and ' +
          action + '.';
    default:
      return null;
  }
}

// Returns the guard's own words for such a refusal (those of its status when the body is
// another's, a web server's page of its own); null for any other answer.
export function guardWords(answer) {
  if (guardAdvice(answer) === null) return null;
  return refusalText(GUARD_ANSWERS[answer.status]);
}

// Returns the guard's words and what to do, in one line for a page's status; null for any
// answer that is no guard's.
export function guardText(answer, action = 'try again') {
  const advice = guardAdvice(answer, action);
  return advice === null ? null : guardWords(answer) + ' ' + advice;
}

// Returns true when a refused post left its picture unused: a guard refused it before the
// answer was looked at. Any other refusal (a full bug file's 503 among them) may have used the
// picture up.
export function keepsPicture(answer) {
  return GUARD_ANSWERS[answer.status] === answer.text;
}

// Returns the text of a program's refusal without the markup it starts with.
export function refusalText(text) {
  return text.replace(/^<p>/, '');
}

// Returns the problem that keeps a form field's value from being sent, in words for the visitor,
// or null: a character outside ISO-8859-1 (or NUL), or more characters as sent than limit.
export function valueProblem(label, value, limit) {
  if (unsendable(value) !== null) {
    return 'The ' + label + ' holds a NUL character, which this tracker cannot store. ' +
        'Please remove it; nothing has been sent.';
  }
  const sent = formEncode(value).length;
  if (sent > limit) {
    const letters = [...value].length;
    const counted = letters === sent ? sent + ' characters' :
        letters + ' characters that count as ' + sent;
    return 'The ' + label + ' is too long: it has ' + counted + ' (' + COUNTING + '), and at ' +
        'most ' + limit + ' fit. Please shorten it; nothing has been sent.';
  }
  return null;
}

// Web addresses and bug references in shown text: an http or https address up to white space
// or < > ", and "bug 12", "bug #12" or "#12" (not after a letter, digit or "&").
const LINKABLE = /(https?:\/\/[^\s<>"]+)|\b(bug\s+#?([0-9]{1,18}))\b|(?<![\w&])(#([0-9]{1,18}))\b/gi;

// Returns an address found in text without the punctuation that ends a sentence around it: a
// closing bracket stays when the address opened one.
function trimAddress(address) {
  let end = address.length;
  for (;;) {
    const last = address[end - 1];
    if (/[.,;:!?'"]/.test(last)) {
      end -= 1;
    } else if (last === ')' && !address.slice(0, end - 1).includes('(')) {
      end -= 1;
    } else {
      return address.slice(0, end);
    }
  }
}

// Returns the parts of one shown line: { text } for plain text, { text, href, external } for a
// link (external for a web address, which gets rel="nofollow ugc noopener").
export function linkParts(line) {
  const parts = [];
  let at = 0;
  const plain = (end) => {
    if (end > at) parts.push({ text: line.slice(at, end) });
  };
  for (const found of line.matchAll(LINKABLE)) {
    const start = found.index;
    if (start < at) continue;
    if (found[1] !== undefined) {
      const address = trimAddress(found[1]);
      if (!/^https?:\/\/[^/?#]/i.test(address)) continue;
      plain(start);
      parts.push({ text: address, href: address, external: true });
      at = start + address.length;
      continue;
    }
    const text = found[2] ?? found[4];
    const id = bugIdFrom((found[3] ?? found[5]).replace(/^0+(?=[0-9])/, ''));
    if (id === null) continue;
    plain(start);
    parts.push({ text, href: 'bugview.html?id=' + id, external: false });
    at = start + text.length;
  }
  plain(line.length);
  return parts;
}

// Appends a stored text to element as text nodes, with a line break for each stored one, and
// its web addresses and bug references as links; nothing else becomes markup.
export function appendStored(element, text) {
  storedLines(text).forEach((part, index) => {
    if (index > 0) element.append(document.createElement('br'));
    for (const piece of linkParts(part)) {
      if (piece.href === undefined) {
        element.append(document.createTextNode(piece.text));
        continue;
      }
      const link = document.createElement('a');
      link.href = piece.href;
      if (piece.external) link.rel = 'nofollow ugc noopener';
      link.textContent = piece.text;
      element.append(link);
    }
  });
}
