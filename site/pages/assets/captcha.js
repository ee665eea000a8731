// SPDX-License-Identifier: MIT
// The captcha of the comment and bug forms: a picture from puzzlemint, fetched when the visitor
// starts on the form (so that reading pages uses up no captcha), a button for a new one, the
// same words spoken by puzzlevoice on demand, and the answer field with its counter.
import { PICTURE_REFUSALS, fetchText, guardText, keepsPicture, refusalText } from './common.js';
import { tell } from './fields.js';

// What the picture is, for those who cannot see it.
const ALT = 'A picture of two distorted words, to be typed in the answer field; the button ' +
    '"Listen to the words" speaks the same two words.';

export class Captcha {
  // root: the form's captcha fieldset, holding .captcha-slot (where the picture goes),
  // .captcha-status (a live region), the buttons .captcha-new and .captcha-listen, .captcha-audio
  // (where the player goes) and the answer input .captcha-answer. The first focus inside form
  // fetches the first picture.
  constructor(root, form) {
    this.slot = root.querySelector('.captcha-slot');
    this.status = root.querySelector('.captcha-status');
    this.player = root.querySelector('.captcha-audio');
    this.input = root.querySelector('.captcha-answer');
    this.shown = null;
    this.round = 0;
    this.started = false;
    root.querySelector('.captcha-new').addEventListener('click', () => {
      this.clear();
      this.renew();
    });
    root.querySelector('.captcha-listen').addEventListener('click', () => this.listen());
    form.addEventListener('focusin', () => this.start());
  }

  // The number of the picture on show, which the form sends as picture=; null when none is.
  get number() {
    return this.shown;
  }

  // The answer as sent: the words with single spaces between them.
  value() {
    return this.input.value.trim().replace(/\s+/g, ' ');
  }

  clear() {
    this.input.value = '';
    this.input.dispatchEvent(new Event('input'));
  }

  // Fetches the first picture, once.
  start() {
    if (this.started) return;
    this.started = true;
    this.renew();
  }

  tell(text) {
    this.status.textContent = text;
  }

  // Drops the picture on show (an answer has used it up, or the visitor asked for another) and
  // asks puzzlemint for a fresh one.
  async renew() {
    this.started = true;
    const round = ++this.round;
    this.shown = null;
    this.slot.replaceChildren();
    this.player.replaceChildren();
    this.tell('Loading a picture\u2026');
    let answer;
    try {
      answer = await fetchText('../cgi-bin/puzzlemint');
    } catch (error) {
      if (round === this.round) this.tell('No picture could be fetched: ' + error.message + '.');
      return;
    }
    if (round !== this.round) return;
    const guard = guardText(answer, 'ask for a new picture');
    if (guard !== null) {
      this.tell(guard);
      return;
    }
    if (answer.status !== 200) {
      this.tell('No picture could be made (HTTP ' + answer.status + '); ask for a new one.');
      return;
    }
    if (!/^[0-9]{1,10}$/.test(answer.text)) {
      this.tell('No picture could be made: ' + answer.text.slice(0, 200));
      return;
    }
    const number = answer.text;
    const image = document.createElement('img');
    image.alt = ALT;
    image.addEventListener('load', () => {
      if (round !== this.round) return;
      this.shown = number;
      this.slot.replaceChildren(image);
      this.tell('A new picture is shown.');
    });
    image.addEventListener('error', () => {
      if (round === this.round) this.tell('The picture could not be loaded; ask for a new one.');
    });
    image.src = 'captchas/' + number + '.png';
  }

  // Shows a player of the picture's words and starts it; the sound is fetched only now.
  listen() {
    if (this.shown === null) {
      this.tell('There is no picture yet: wait for it, or ask for a new one.');
      this.start();
      return;
    }
    let audio = this.player.querySelector('audio');
    if (audio === null || audio.dataset.number !== this.shown) {
      const round = this.round;
      audio = document.createElement('audio');
      audio.controls = true;
      audio.preload = 'auto';
      audio.dataset.number = this.shown;
      audio.setAttribute('aria-label', 'The two words, spoken');
      audio.addEventListener('error', () => {
        if (round === this.round) {
          // A media element does not tell why: a used-up picture, a limit or a failure.
          this.tell('The words could not be played. Ask for a new picture and try again; if ' +
              'that fails too, wait a few minutes.');
        }
      });
      audio.src = '../cgi-bin/puzzlevoice?n=' + this.shown;
      this.player.replaceChildren(audio);
    }
    // Nothing is announced while it plays, so that a screen reader does not speak over it; a
    // refused or failed sound ends in the error event above.
    audio.play().catch(() => {});
  }
}

// Shows a refusal of a form that carried this captcha's answer in message: known holds the
// program's own refusal texts, failed starts the sentence for any other answer. Every typed
// text stays; a new picture comes unless the refusal kept the old one good.
export function tellRefusal(message, answer, captcha, known, failed) {
  // A limit, a ban or a full store refuses before the picture is looked at, so it stays good;
  // any other refusal may have used it up.
  const guard = guardText(answer);
  if (guard !== null && keepsPicture(answer)) {
    tell(message, guard + ' Your text is kept.', 'refused');
    return;
  }
  const again = ' Your text is kept; type the words of the new picture.';
  const text = refusalText(answer.text);
  if (guard !== null) {
    tell(message, guard + again, 'refused');
  } else if (text === 'Captcha incorrect') {
    tell(message, 'Captcha incorrect: the words did not match the picture.' + again, 'refused');
  } else if (PICTURE_REFUSALS[text] !== undefined) {
    tell(message, PICTURE_REFUSALS[text] + ' Your text is kept.', 'refused');
  } else if (known.includes(text)) {
    tell(message, text + again, 'refused');
  } else {
    tell(message, failed + ' (HTTP ' + answer.status + '): ' + text.slice(0, 200) + again,
      'refused');
  }
  captcha.clear();
  captcha.renew();
}
