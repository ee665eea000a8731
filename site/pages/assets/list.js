// SPDX-License-Identifier: MIT
// The bug list page: asks recentfeed for the newest bugs and shows each as a link to its page.
import { fetchText, parseList } from './common.js';

const status = document.getElementById('status');
const list = document.getElementById('bugs');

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
  title.textContent = entry.summary[0] === '' ? '(no title)' : entry.summary[0];
  link.append(id, ' ', title);
  const meta = document.createElement('span');
  meta.className = 'meta';
  meta.textContent = entry.summary.slice(1).filter((line) => line !== '').join(' \u00b7 ');
  const count = document.createElement('span');
  count.className = 'count';
  count.textContent = entry.comments === 1 ? '1 comment' : entry.comments + ' comments';
  item.append(link, meta, count);
  return item;
}

function missingItem(entry) {
  const item = document.createElement('li');
  item.className = 'bug missing';
  item.textContent = 'Bug #' + entry.id + ' could not be opened.';
  return item;
}

async function load() {
  let answer;
  try {
    answer = await fetchText('../cgi-bin/recentfeed');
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
  list.replaceChildren(
    ...entries.map((entry) => (entry.missing ? missingItem(entry) : bugItem(entry))));
  list.hidden = entries.length === 0;
  if (broken) {
    say('Part of the bug list could not be read.');
  } else if (entries.length === 0) {
    say('No bugs yet.');
  } else {
    status.hidden = true;
  }
}

load();
