// SPDX-License-Identifier: MIT
// The bug page: shows one bug from ticketpage with its comments, and the comment form, which
// takes a captcha from puzzlemint and posts to notepost.
import {
  BUG_ERRORS, LIMITS, REFUSALS, appendWithBreaks, bugIdFrom, fetchText, formEncode, parseBug,
  unescapeStored, unsendable,
} from './common.js';

const $ = (id) => document.getElementById(id);
const status = $('status');
const form = $('comment-form');
const message = $('form-message');
const image = $('captcha-image');
const captchaStatus = $('captcha-status');

// The comment form's fields in the order notepost reads them; the bug id follows them.
const fields = [
  { key: 'name', input: $('name'), label: 'name', limit: LIMITS.name },
  { key: 'id', input: $('userid'), label: 'user id', limit: LIMITS.id },
  { key: 'comment', input: $('comment'), label: 'comment', limit: LIMITS.comment },
  { key: 'captcha', input: $('captcha'), label: 'answer', limit: LIMITS.captcha },
];

const bugId = bugIdFrom(new URLSearchParams(window.location.search).get('id'));

function say(text) {
  status.textContent = text;
  status.hidden = false;
}

function tell(text, kind) {
  message.textContent = text;
  message.className = 'form-message ' + kind;
  message.hidden = false;
}

// The value a field is sent with: the answer's words with single spaces between them, the rest
// as typed.
function valueOf(field) {
  const value = field.input.value;
  return field.key === 'captcha' ? value.trim().replace(/\s+/g, ' ') : value;
}

function commentItem(comment) {
  const item = document.createElement('li');
  item.className = 'comment';
  const head = document.createElement('div');
  head.className = 'comment-head';
  const name = document.createElement('span');
  name.className = 'name';
  const shown = unescapeStored(comment.name);
  name.textContent = shown === '' ? '(no name)' : shown;
  const mark = document.createElement('code');
  mark.className = 'mark';
  mark.title = "The commenter's mark, made from their user id";
  mark.textContent = comment.mark;
  head.append(name, ' ', mark);
  const text = document.createElement('p');
  text.className = 'comment-text';
  appendWithBreaks(text, unescapeStored(comment.text));
  item.append(head, text);
  return item;
}

function showBug(bug) {
  const [title, ...others] = bug.header;
  $('bug-id').textContent = '#' + bugId;
  $('bug-title').textContent = title === '' ? '(no title)' : title;
  document.title = '#' + bugId + ' ' + title + ' - vrel';
  $('bug-summary').replaceChildren(...others.slice(0, 4).filter((line) => line !== '').map(
    (line) => {
      const item = document.createElement('li');
      item.textContent = line;
      return item;
    }));
  const details = $('bug-details');
  details.replaceChildren();
  appendWithBreaks(details, others[4]);
  details.hidden = others[4] === '';
  $('comment-list').replaceChildren(...bug.comments.map(commentItem));
  $('no-comments').hidden = bug.comments.length > 0;
  const rest = $('bug-rest');
  rest.textContent = bug.rest.join('\n');
  rest.hidden = bug.rest.length === 0;
  $('bug').hidden = false;
  status.hidden = true;
}

// Fetches the bug and shows it; returns true when it could be shown.
async function loadBug() {
  let answer;
  try {
    answer = await fetchText('../cgi-bin/ticketpage?id=' + bugId);
  } catch (error) {
    say('The bug could not be loaded: ' + error.message);
    return false;
  }
  if (answer.status !== 200) {
    say('The bug could not be loaded (HTTP ' + answer.status + ').');
    return false;
  }
  if (BUG_ERRORS.includes(answer.text)) {
    say('Bug #' + bugId + ' cannot be shown: ' + answer.text);
    $('bug').hidden = true;
    return false;
  }
  showBug(parseBug(answer.text));
  return true;
}

let captchaRound = 0;

// Asks puzzlemint for a fresh captcha and shows its picture.
async function newCaptcha() {
  const round = ++captchaRound;
  image.hidden = true;
  captchaStatus.textContent = 'Loading a picture\u2026';
  captchaStatus.hidden = false;
  let answer;
  try {
    answer = await fetchText('../cgi-bin/puzzlemint');
  } catch (error) {
    if (round === captchaRound) captchaStatus.textContent = 'No picture: ' + error.message;
    return;
  }
  if (round !== captchaRound) return;
  if (answer.status !== 200) {
    captchaStatus.textContent = 'No picture could be made (HTTP ' + answer.status + ').';
    return;
  }
  if (!/^[0-9]{1,10}$/.test(answer.text)) {
    captchaStatus.textContent = 'No picture could be made: ' + answer.text.slice(0, 200);
    return;
  }
  image.src = 'captchas/' + answer.text + '.png';
}

image.addEventListener('load', () => {
  image.hidden = false;
  captchaStatus.hidden = true;
});
image.addEventListener('error', () => {
  captchaStatus.textContent = 'The picture could not be loaded; ask for a new one.';
  captchaStatus.hidden = false;
});

function showLimits() {
  for (const field of fields) {
    const shown = form.querySelector('.limit[data-for="' + field.input.id + '"]');
    const sent = formEncode(valueOf(field)).length;
    shown.textContent = sent + ' / ' + field.limit;
    shown.classList.toggle('over', sent > field.limit || unsendable(valueOf(field)) !== null);
  }
}

// Returns the problem that keeps the form from being sent, or null.
function formProblem() {
  for (const field of fields) {
    const value = valueOf(field);
    const bad = unsendable(value);
    if (bad !== null) {
      field.input.focus();
      const shown = bad === '\0' ? 'a NUL character' : '"' + bad + '"';
      return 'The ' + field.label + ' holds ' + shown + ', which this tracker cannot store: ' +
          'it keeps ISO-8859-1 text only. Please replace it; nothing has been sent.';
    }
    const sent = formEncode(value).length;
    if (sent > field.limit) {
      field.input.focus();
      return 'The ' + field.label + ' takes ' + sent + ' characters as sent; at most ' +
          field.limit + ' fit. Nothing has been sent.';
    }
  }
  return null;
}

async function post(event) {
  event.preventDefault();
  message.hidden = true;
  const problem = formProblem();
  if (problem !== null) {
    tell(problem, 'refused');
    return;
  }
  const body = fields.map((field) => field.key + '=' + formEncode(valueOf(field)))
      .concat('bugid=' + bugId).join('&');
  const button = $('post');
  button.disabled = true;
  let answer;
  try {
    answer = await fetchText('../cgi-bin/notepost', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body,
    });
  } catch (error) {
    tell('The comment could not be sent: ' + error.message + '. Your text is kept.', 'refused');
    return;
  } finally {
    button.disabled = false;
  }
  if (answer.redirected) {
    $('comment').value = '';
    $('captcha').value = '';
    showLimits();
    if (await loadBug()) {
      const list = $('comment-list');
      if (list.lastElementChild) list.lastElementChild.scrollIntoView({ block: 'nearest' });
    }
    tell('Your comment has been added.', 'done');
    newCaptcha();
    return;
  }
  const text = answer.text.replace(/^<p>/, '');
  if (text === 'Captcha incorrect') {
    tell('Captcha incorrect. The words do not match the picture; your text is kept, so ' +
        'correct the answer or ask for a new picture.', 'refused');
  } else if (REFUSALS.includes(text)) {
    tell(text + ' Your text is kept; type the words of the new picture.', 'refused');
    $('captcha').value = '';
    newCaptcha();
  } else {
    tell('The comment could not be posted (HTTP ' + answer.status + '): ' + text.slice(0, 200),
        'refused');
  }
  showLimits();
}

async function start() {
  if (bugId === null) {
    say('No bug is named here: open one from the list.');
    return;
  }
  if (!(await loadBug())) return;
  if (bugId.length > 4) {
    form.hidden = true;
    $('form-closed').hidden = false;
    return;
  }
  $('bugid').value = bugId;
  for (const field of fields) field.input.addEventListener('input', showLimits);
  showLimits();
  form.addEventListener('submit', post);
  $('captcha-new').addEventListener('click', () => {
    $('captcha').value = '';
    showLimits();
    newCaptcha();
  });
  newCaptcha();
}

start();
