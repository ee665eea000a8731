// SPDX-License-Identifier: MIT
// The bug page: shows one bug from ticketpage with its comments, and the comment form, which
// takes a captcha from puzzlemint and posts to notepost.
import {
  BUG_ERRORS, FILED_KEY, HELD_COMMENT, LIMITS, REFUSALS, REMOVED, SUMMARY_LABELS, appendStored, bugIdFrom,
  fetchText, filedDay, localizeTimes, markShape, missingBugText, parseBug, parseDates, serverMade,
  statusTone, timeElement, unescapeStored,
} from './common.js';
import { Captcha, tellRefusal } from './captcha.js';
import { Fields, Voice } from './fields.js';

const $ = (id) => document.getElementById(id);
const status = $('status');
const form = $('comment-form');
const voice = new Voice($('form-message'), $('form-advice'));
const captcha = new Captcha($('captcha-box'), form, voice);

// The comment form's fields in the order notepost reads them; the bug id and the picture's
// number follow them.
const fields = new Fields([
  { key: 'name', input: $('name'), label: 'name', limit: LIMITS.name },
  { key: 'id', input: $('userid'), label: 'user id', limit: LIMITS.id },
  { key: 'comment', input: $('comment'), label: 'comment', limit: LIMITS.comment },
  {
    key: 'captcha', input: $('captcha'), label: 'answer', limit: LIMITS.captcha,
    value: () => captcha.value(),
  },
]);

const bugId = bugIdFrom(new URLSearchParams(window.location.search).get('id'));

// The longest bug id that notepost takes with the picture's number.
const MAX_ID_DIGITS = 18;

function say(text) {
  status.textContent = text;
  status.hidden = false;
}

const MARK_TITLE = "The commenter's mark, made from their user id";

// Returns the comment item, with the time it was stored when that is known (time, or null).
function commentItem(comment, time) {
  const item = document.createElement('li');
  item.className = 'comment';
  const head = document.createElement('div');
  head.className = 'comment-head';
  const name = document.createElement('span');
  name.className = 'name';
  const shown = unescapeStored(comment.name);
  name.textContent = shown === '' ? '(no name)' : shown;
  const mark = document.createElement('code');
  const markText = unescapeStored(comment.mark);
  // The digest of an empty user id is all spaces.
  const blank = markText.trim() === '';
  head.append(name, ' ');
  if (blank) {
    mark.className = 'mark none';
    mark.title = MARK_TITLE;
    mark.textContent = markText === '' ? '(no mark)' : '(no user id)';
    head.append(mark);
  } else {
    // Read as "mark", the characters spelled on demand from the description (as bugpage does).
    const chip = document.createElement('span');
    chip.className = 'mark-chip';
    chip.setAttribute('role', 'img');
    chip.setAttribute('aria-label', 'mark');
    chip.title = `${MARK_TITLE}: ${markText}`;
    // The shape holds only digits of its own making.
    chip.insertAdjacentHTML('beforeend', markShape(comment.mark) + ' ');
    mark.className = 'mark';
    mark.textContent = markText;
    chip.append(mark);
    head.append(chip);
  }
  if (time !== null) {
    const when = timeElement(time);
    when.className = 'when';
    head.append(' ', when);
  }
  const text = document.createElement('p');
  text.className = 'comment-text';
  appendStored(text, comment.text);
  item.append(head, text);
  return item;
}

// Returns the summary's labelled fields: the status as a badge, the others as text; a line the
// bug leaves empty is left out.
function summaryItems(lines) {
  const items = [];
  lines.forEach((line, index) => {
    if (line === '') return;
    const group = document.createElement('div');
    group.className = 'summary-item';
    const label = document.createElement('dt');
    label.textContent = SUMMARY_LABELS[index];
    const value = document.createElement('dd');
    if (index === 0) {
      const badge = document.createElement('span');
      badge.className = 'badge tone-' + statusTone(line);
      badge.textContent = line;
      value.append(badge);
    } else if (index === 3 && filedDay(line) !== null) {
      value.append(timeElement(line));
    } else {
      value.textContent = line;
    }
    group.append(label, value);
    items.push(group);
  });
  return items;
}

// Returns the stored time of each comment of bug from bugdates's answer (dated, or null): none
// unless the answer counts the same whole records as the page, so that a comment hidden or
// added between the two answers never shows another's date.
function commentTimes(bug, dated) {
  const dates = dated !== null && dated.status === 200 ? parseDates(dated.text) : null;
  const fits = dates !== null && dates.count === bug.whole;
  return bug.comments.map((comment, index) => (fits ? dates.times.get(index + 1) ?? null : null));
}

function showBug(bug, dated) {
  // The five summary lines are text; the details line is shown with its line breaks below.
  const [title, ...others] = bug.header.map(
    (line, index) => (index < 5 ? unescapeStored(line) : line));
  $('bug-id').textContent = '#' + bugId;
  $('bug-title').textContent = title === '' ? '(no title)' : title;
  document.title = 'Bug ' + bugId + ': ' + (title === '' ? '(no title)' : title) + ' - vrel';
  $('bug-summary').replaceChildren(...summaryItems(others.slice(0, 4)));
  const details = $('bug-details');
  details.replaceChildren();
  appendStored(details, others[4]);
  details.hidden = others[4] === '';
  const times = commentTimes(bug, dated);
  $('comment-list').replaceChildren(
      ...bug.comments.map((comment, index) => commentItem(comment, times[index])));
  $('no-comments').hidden = bug.comments.length > 0;
  const rest = $('bug-rest');
  rest.textContent = bug.rest.join('\n');
  rest.hidden = bug.rest.length === 0;
  $('bug').hidden = false;
  status.hidden = true;
  return others[0] !== REMOVED;
}

// Fetches the bug and shows it; returns true when it could be shown. A removed bug is shown as
// such, without the form (notepost takes no comments to it). fresh asks past any cache in front
// (ticketpage takes nothing after the id), for the page right after this tab's own post.
async function loadBug(fresh = false) {
  let answer;
  const past = fresh ? '&fresh=' + Date.now() : '';
  try {
    answer = await fetchText('../cgi-bin/ticketpage?id=' + bugId + past);
  } catch (error) {
    say('The bug could not be loaded: ' + error.message);
    return false;
  }
  if (answer.status !== 200) {
    say('The bug could not be loaded (HTTP ' + answer.status + ').');
    return false;
  }
  if (BUG_ERRORS.includes(answer.text)) {
    say(missingBugText(bugId, answer.text));
    $('bug').hidden = true;
    return false;
  }
  // The dates are asked for once the bug is known to be there; without them the comments are
  // shown all the same.
  const dated = await fetchText('../cgi-bin/bugdates?id=' + bugId + past).catch(() => null);
  if (!showBug(parseBug(answer.text), dated)) {
    form.hidden = true;
    $('bug-removed').hidden = false;
  }
  return true;
}

// The honeypot field as sent: only when something filled it in (an absent field counts as empty).
function trapValue() {
  const value = $('subject').value;
  return value === '' ? [] : [['subject', value]];
}

// Returns the problem that keeps the form from being sent, { text, advice }, with the focus on
// its field, or null.
function formProblem() {
  const problem = fields.problem();
  if (problem !== null) return { text: problem, advice: '' };
  if ($('comment').value.trim() === '') {
    $('comment').focus();
    return { text: 'The comment is empty: please write one; nothing has been sent.', advice: '' };
  }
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

// Sends the comment and says what became of it; a form sent again while one is on its way (a
// second Enter) sends nothing.
let sending = false;

async function post(event) {
  event.preventDefault();
  if (sending) return;
  voice.hush();
  const focused = document.activeElement;
  const problem = formProblem();
  if (problem !== null) {
    voice.tell(problem.text, 'refused', problem.advice);
    // The field that holds the problem has taken the focus; else the message takes it.
    if (document.activeElement === focused) voice.focus();
    return;
  }
  sending = true;
  const button = $('post');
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
  const body = fields.body([['bugid', bugId], ['picture', captcha.number], ...trapValue()]);
  let answer;
  try {
    answer = await fetchText('../cgi-bin/notepost', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body,
    });
  } catch (error) {
    voice.tell('The comment could not be sent: ' + error.message + '.', 'refused',
        'Your text is kept.');
    return;
  }
  if (answer.redirected) {
    $('comment').value = '';
    captcha.clear();
    fields.countAll();
    if (await loadBug(true)) {
      const list = $('comment-list');
      if (list.lastElementChild) list.lastElementChild.scrollIntoView({ block: 'nearest' });
    }
    voice.tell('Your comment has been added.', 'done');
    captcha.renew();
    return;
  }
  if (answer.status === 202) {
    $('comment').value = '';
    captcha.clear();
    fields.countAll();
    voice.tell(HELD_COMMENT, 'done');
    captcha.renew();
    return;
  }
  tellRefusal(voice, answer, captcha, REFUSALS, 'The comment could not be posted');
}

// Links the bug's own feed for feed readers, and on the page the page that tells how to follow it.
function linkFeed() {
  $('feed-link').href = 'bugview.html?follow=' + bugId;
  const link = document.createElement('link');
  link.rel = 'alternate';
  link.type = 'application/atom+xml';
  link.title = 'Comments on bug #' + bugId;
  link.href = '../cgi-bin/atomfeed?id=' + bugId;
  document.head.append(link);
}

// Returns true when this tab has just filed this bug (the list page leaves its id), once.
function justFiled() {
  try {
    const filed = window.sessionStorage.getItem(FILED_KEY);
    window.sessionStorage.removeItem(FILED_KEY);
    return filed === bugId;
  } catch {
    return false;
  }
}

// Says that the bug was filed.
function tellFiled() {
  const notice = $('filed');
  notice.textContent = 'Your bug has been filed as #' + bugId + '. Thank you! Its address ' +
      'can be shared, and comments can be added below.';
  notice.hidden = false;
}

async function start() {
  // A page that bugpage made holds the bug already (or says that there is none): only the
  // times, the notice of a bug just filed and the form are left to do.
  const made = serverMade();
  if (made === 'missing' || made === 'follow') return;
  if (bugId === null && made === null) {
    say('No bug is named here: open one from the list.');
    return;
  }
  if (made === null) linkFeed();
  localizeTimes(document);
  const filed = justFiled();
  const shown = made === 'bug' ? true : await loadBug(filed);
  if (shown && filed) tellFiled();
  if (!shown || form.hidden) return;
  if (bugId.length > MAX_ID_DIGITS) {
    form.hidden = true;
    $('form-closed').hidden = false;
    return;
  }
  voice.dropNotices(form, [$('filed')]);
  form.addEventListener('submit', post);
}

start();
