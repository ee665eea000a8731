// SPDX-License-Identifier: MIT
// The bug list page: asks recentfeed for the newest bugs, or with ?before=N in the page's
// address for the 20 below N, shows each as a link to its page with links to older and newer
// ones, and holds the form that files a new bug through newticket. With q, status or component
// in its address it shows what bugsearch finds instead, so that a search can be shared as a
// link; the search form sends the page to such an address.
import {
  BUG_LIMITS, FILED_KEY, FILING_REFUSALS, HELD_BUG, REMOVED, SUMMARY_LABELS, bugIdFrom, fetchText,
  filedDay, foundText, guardText, localizeTimes, parseActivity, parseList, parseSearch, refusalText,
  searchAddress, searchOf, searchQuery, serverMade, statusTone, timeElement, unescapeStored,
} from './common.js';
import { Captcha, tellRefusal } from './captcha.js';
import { Fields, Voice } from './fields.js';

const $ = (id) => document.getElementById(id);
const status = $('status');
const list = $('bugs');

// The bugs that recentfeed lists on one page.
const PAGE = 20;

const params = new URLSearchParams(window.location.search);
// The bug id that the list ends below, from the page's address; null for the newest bugs.
const before = bugIdFrom(params.get('before'));
// The search that the page's address asks for, or null for the plain list.
const search = searchOf(params);

function say(text) {
  status.textContent = text;
  status.hidden = false;
}

// Returns the list item of one bug: its id and title as a link, the other summary lines, and
// its comment count. Every byte of the bug file goes in as text.
function bugItem(entry) {
  const item = document.createElement('li');
  item.className = 'bug';
  const link = document.createElement('a');
  link.href = 'bugview.html?id=' + encodeURIComponent(entry.id);
  const id = document.createElement('span');
  id.className = 'bug-id';
  id.textContent = '#' + entry.id;
  const title = document.createElement('span');
  title.className = 'title';
  const summary = entry.summary.map(unescapeStored);
  title.textContent = summary[0] === '' ? '(no title)' : summary[0];
  link.append(id, ' ', title);
  const meta = document.createElement('span');
  meta.className = 'meta';
  summary.slice(1).forEach((line, index) => {
    if (line === '') return;
    const field = document.createElement('span');
    field.className = 'field-value';
    if (index === 0) {
      const badge = document.createElement('span');
      badge.className = 'badge tone-' + statusTone(line);
      badge.textContent = line;
      field.append(badge);
    } else if (index === 3 && filedDay(line) !== null) {
      // The filing date in the same words as the last activity's.
      field.append(SUMMARY_LABELS[index] + ': ', timeElement(line));
    } else {
      field.textContent = SUMMARY_LABELS[index] + ': ' + line;
    }
    meta.append(field, ' ');
  });
  const count = document.createElement('span');
  count.className = 'count';
  count.textContent = entry.comments === 1 ? '1 comment' : entry.comments + ' comments';
  item.append(link, meta, count);
  return item;
}

// A removed bug keeps its number and nothing else worth a link.
function removedItem(entry) {
  const item = document.createElement('li');
  item.className = 'bug removed';
  const id = document.createElement('span');
  id.className = 'bug-id';
  id.textContent = '#' + entry.id;
  item.append(id, ' This bug has been removed.');
  return item;
}

// Adds each listed bug's last activity from bugdates (asked with query) to its summary; a bug
// without one, or an answer that does not come, leaves the list as it is.
async function showActivity(entries, query) {
  const items = new Map();
  entries.forEach((entry, index) => {
    const meta = list.children[index]?.querySelector('.meta');
    if (meta) items.set(entry.id, meta);
  });
  if (items.size === 0) return;
  let answer;
  try {
    answer = await fetchText('../cgi-bin/bugdates' + query);
  } catch {
    return;
  }
  if (answer.status !== 200) return;
  for (const [id, { time }] of parseActivity(answer.text)) {
    const meta = items.get(id);
    if (meta === undefined) continue;
    const field = document.createElement('span');
    field.className = 'field-value activity';
    field.append('Last activity: ', timeElement(time));
    meta.append(field, ' ');
  }
}

function entryItem(entry) {
  if (entry.missing) return missingItem(entry);
  return entry.summary[1] === REMOVED ? removedItem(entry) : bugItem(entry);
}

function missingItem(entry) {
  const item = document.createElement('li');
  item.className = 'bug missing';
  item.textContent = 'Bug #' + entry.id + ' could not be opened.';
  return item;
}

// Returns true when bug id is above the highest one, which ticketpage tells by "Invalid!"
// before it opens any file; of a bug that is there only the first bytes are read.
async function pastTheEnd(id) {
  const stop = new AbortController();
  try {
    const response = await fetch('../cgi-bin/ticketpage?id=' + id,
        { cache: 'no-store', signal: stop.signal });
    const reader = response.body.getReader();
    let text = '';
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      text += String.fromCharCode(...value.subarray(0, 16));
      if (text.length > 8) break;
    }
    stop.abort();
    return response.status === 200 && text === 'Invalid!';
  } catch {
    return false;
  }
}

// Returns the address of the page of bugs just above those shown (top the highest id shown):
// the list of the newest bugs when they reach that far.
async function newerPage(top) {
  const next = BigInt(top) + BigInt(PAGE) + 1n;
  return (await pastTheEnd(next)) ? 'index.html' : 'index.html?before=' + next;
}

// Shows the links to older and newer bugs. Below the newest bugs the list starts right under
// before, unless recentfeed had fewer bugs than that: then it shows the newest and has no
// newer page.
async function showPages(entries) {
  const older = $('older');
  const newer = $('newer');
  const bottom = entries.length > 0 ? entries[entries.length - 1].id : null;
  older.hidden = bottom === null || BigInt(bottom) <= 1n;
  if (!older.hidden) {
    older.href = 'index.html?before=' + bottom;
    older.rel = 'next';
  }
  newer.hidden = true;
  if (before !== null) {
    const top = entries.length > 0 ? entries[0].id : null;
    if (top === null) {
      newer.href = 'index.html';
    } else if (BigInt(top) + 1n === BigInt(before)) {
      newer.href = await newerPage(top);
    }
    newer.hidden = !newer.hasAttribute('href');
    if (!newer.hidden) newer.rel = 'prev';
  }
  $('pages').hidden = older.hidden && newer.hidden;
}

// Shows what bugsearch finds for the page's search, with a link to search on below the last bug
// it read and one back to the first matches.
async function loadSearch() {
  $('search-q').value = search.q;
  $('search-status').value = search.status;
  $('search-component').value = search.component;
  const heading = before === null ? 'Search results' : 'Search results below #' + before;
  $('list-heading').textContent = heading;
  document.title = heading + ' - vrel';
  let answer;
  try {
    answer = await fetchText('../cgi-bin/bugsearch?' + searchQuery(search, before));
  } catch (error) {
    say('The search could not be done: ' + error.message);
    return;
  }
  if (answer.status !== 200) {
    const text = guardText(answer, 'search again') ??
        (answer.status === 400 ? 'The search was refused: ' + refusalText(answer.text) :
          'The search could not be done (HTTP ' + answer.status + ').');
    say(text);
    return;
  }
  const { entries, broken, more, found } = parseSearch(answer.text);
  // The count, when the search index gave one, is of the whole search, on every page of it.
  const count = foundText(found);
  if (count !== null) $('list-heading').textContent = heading + ': ' + count;
  list.replaceChildren(...entries.map(entryItem));
  list.hidden = entries.length === 0;
  const shown = entries.filter((entry) => !entry.missing).map((entry) => entry.id);
  const dated = shown.length === 0 ? Promise.resolve() : showActivity(entries, '?ids=' + shown.join(','));
  if (broken) {
    say('Part of the results could not be read.');
  } else if (more !== null && entries.length < PAGE) {
    say((entries.length === 0 ? 'No match so far' : 'These are the matches so far') +
        ': the search stopped after reading the bugs down to #' + more + '. "Search older ' +
        'bugs" goes on below it.');
  } else if (entries.length === 0) {
    say('No bug matches this search.');
  } else {
    status.hidden = true;
  }
  const older = $('older');
  older.hidden = more === null;
  if (more !== null) {
    older.href = searchAddress(search, more);
    older.rel = 'next';
    older.textContent = 'Search older bugs \u2192';
  }
  const newer = $('newer');
  newer.hidden = before === null;
  if (before !== null) {
    newer.href = searchAddress(search);
    newer.removeAttribute('rel');
    newer.textContent = '\u2190 Newest matches';
  }
  $('pages').hidden = older.hidden && newer.hidden;
  await dated;
}

async function load() {
  if (search !== null) {
    await loadSearch();
    return;
  }
  if (before !== null) {
    $('list-heading').textContent = 'Bugs below #' + before;
    document.title = 'Bugs below #' + before + ' - vrel';
  }
  let answer;
  try {
    answer = await fetchText('../cgi-bin/recentfeed' + (before === null ? '' : '?before=' + before));
  } catch (error) {
    say('The bug list could not be loaded: ' + error.message);
    return;
  }
  if (answer.status !== 200) {
    say('The bug list could not be loaded (HTTP ' + answer.status + ').');
    return;
  }
  if (answer.text.startsWith('Error reteriveing bugs')) {
    say(answer.text);
    return;
  }
  const { entries, broken } = parseList(answer.text);
  list.replaceChildren(...entries.map(entryItem));
  list.hidden = entries.length === 0;
  const dated = showActivity(entries, before === null ? '' : '?before=' + before);
  if (broken) {
    say('Part of the bug list could not be read.');
  } else if (entries.length === 0) {
    say(before === null ? 'No bugs yet.' : 'No bugs below #' + before + '.');
  } else {
    status.hidden = true;
  }
  await Promise.all([showPages(entries), dated]);
}

// The form that files a bug.
const bugForm = $('bug-form');
const voice = new Voice($('bug-message'), $('bug-advice'));
const captcha = new Captcha($('captcha-box'), bugForm, voice);
const fields = new Fields([
  { key: 'title', input: $('title'), label: 'title', limit: BUG_LIMITS.title },
  { key: 'component', input: $('component'), label: 'component', limit: BUG_LIMITS.component },
  { key: 'reporter', input: $('reporter'), label: 'name', limit: BUG_LIMITS.reporter },
  { key: 'details', input: $('details'), label: 'details', limit: BUG_LIMITS.details },
  {
    key: 'captcha', input: $('captcha'), label: 'answer', limit: BUG_LIMITS.captcha,
    value: () => captcha.value(),
  },
]);

// Returns the problem that keeps the bug from being sent, { text, advice }, with the focus on
// its field, or null.
function filingProblem() {
  if ($('title').value.trim() === '') {
    $('title').focus();
    return {
      text: 'The title is empty: please say in a line what goes wrong; nothing has been sent.',
      advice: '',
    };
  }
  const problem = fields.problem();
  if (problem !== null) return { text: problem, advice: '' };
  if (captcha.value() === '') {
    $('captcha').focus();
    return {
      text: 'The answer is empty: please type the two words of the picture; nothing has been ' +
          'sent.',
      advice: '',
    };
  }
  return captcha.missing();
}

// Returns the id of the bug that newticket's redirect leads to, or null.
function filedId(url) {
  try {
    const address = new URL(url);
    if (!address.pathname.endsWith('/bugview.html')) return null;
    return bugIdFrom(address.searchParams.get('id'));
  } catch {
    return null;
  }
}

// Files the bug and says what became of it; a form sent again while one is on its way (a second
// Enter) sends nothing, nor once the page leaves for the bug that it filed.
let sending = false;
let leaving = false;

async function file(event) {
  event.preventDefault();
  if (sending || leaving) return;
  voice.hush();
  const focused = document.activeElement;
  const problem = filingProblem();
  if (problem !== null) {
    voice.tell(problem.text, 'refused', problem.advice);
    // The field that holds the problem has taken the focus; else the message takes it.
    if (document.activeElement === focused) voice.focus();
    return;
  }
  sending = true;
  const button = $('file');
  button.disabled = true;
  try {
    await send();
  } finally {
    sending = false;
    button.disabled = false;
    voice.focus();
  }
}

async function send() {
  let answer;
  try {
    // The redirect is followed, so that the new bug's id can be read from where it led (the
    // address of a redirect that is not followed stays hidden from the page).
    answer = await fetchText('../cgi-bin/newticket', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: fields.body([['picture', captcha.number],
        ...($('subject').value === '' ? [] : [['subject', $('subject').value]])]),
      redirect: 'follow',
    });
  } catch (error) {
    voice.tell('The bug could not be sent: ' + error.message + '.', 'refused',
        'Your text is kept.');
    return;
  }
  if (answer.redirected) {
    const id = filedId(answer.url);
    if (id !== null) {
      voice.tell('Your bug has been filed as #' + id + '.', 'done');
      try {
        window.sessionStorage.setItem(FILED_KEY, id);
      } catch {
        // Without storage the bug's page just does not say that it was filed here.
      }
      leaving = true;
      window.location.assign('bugview.html?id=' + id);
    } else {
      voice.tell('Your bug has been filed.', 'done');
    }
    return;
  }
  if (answer.status === 202) {
    for (const field of ['title', 'component', 'details']) $(field).value = '';
    captcha.clear();
    fields.countAll();
    voice.tell(HELD_BUG, 'done');
    captcha.renew();
    return;
  }
  tellRefusal(voice, answer, captcha, FILING_REFUSALS, 'The bug could not be filed');
}

voice.dropNotices(bugForm);
bugForm.addEventListener('submit', file);
$('file-bug').hidden = false;
$('file-link').hidden = false;
// A list that bugpage made is there already: only its times are left to show.
if (serverMade() === 'list') {
  localizeTimes(document);
} else {
  load();
}
