// SPDX-License-Identifier: MIT
// The captcha of the comment and bug forms: a picture from puzzlemint, fetched when the visitor
// starts on the form (so that reading pages uses up no captcha), a button for a new one, the
// same words spoken by puzzlevoice on demand, and the answer field with its counter. What goes
// wrong with the picture is said in the form's one voice (fields.js's Voice).
import {
  PICTURE_REFUSALS, fetchText, guardAdvice, guardWords, keepsPicture, refusalText,
} from './common.js';

// What Post and "Listen to the words" say while no picture is shown, nothing having gone wrong.
const NO_PICTURE = {
  text: 'There is no picture yet: nothing has been sent.',
  advice: 'Wait for it, or ask for a new one.',
};

// What the picture is, for those who cannot see it.
const ALT = 'A picture of two distorted words, to be typed in the answer field; the button ' +
    '"Listen to the words" speaks the same two words.';

export class Captcha {
  // root: the form's captcha fieldset, holding .captcha-slot (where the picture goes),
  // .captcha-status (the line in its place while there is none), the buttons .captcha-new and
  // .captcha-listen, .captcha-audio (where the player goes) and the answer input
  // .captcha-answer. voice: the form's Voice. The first focus inside form fetches the first
  // picture.
  constructor(root, form, voice) {
    this.voice = voice;
    // Why no picture is shown, { text, advice }, when fetching it failed or was refused.
    this.failure = null;
    this.slot = root.querySelector('.captcha-slot');
    this.status = root.querySelector('.captcha-status');
    this.player = root.querySelector('.captcha-audio');
    this.input = root.querySelector('.captcha-answer');
    this.shown = null;
    this.round = 0;
    this.started = false;
    root.querySelector('.captcha-new').addEventListener('click', () => {
      this.clear();
      this.renew(true);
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

  // Says in the form's voice why no picture came, and keeps it for Post to say again.
  fail(text, advice) {
    this.failure = { text, advice };
    this.tell('No picture is shown.');
    this.voice.tell(text, 'refused', advice);
  }

  // Returns why no answer can be sent, { text, advice }, or null while a picture is shown: the
  // same words as when fetching it failed.
  missing() {
    if (this.shown !== null) return null;
    return this.failure ?? NO_PICTURE;
  }

  // Drops the picture on show (an answer has used it up, or the visitor asked for another) and
  // asks puzzlemint for a fresh one; asked: the visitor did, and is told when it is there.
  async renew(asked = false) {
    this.started = true;
    const round = ++this.round;
    this.shown = null;
    this.failure = null;
    this.slot.replaceChildren();
    this.player.replaceChildren();
    this.tell('Loading a picture\u2026');
    let answer;
    try {
      answer = await fetchText('../cgi-bin/puzzlemint');
    } catch (error) {
      if (round === this.round) {
        this.fail('No picture could be fetched: ' + error.message + '.', 'Ask for a new one.');
      }
      return;
    }
    if (round !== this.round) return;
    const advice = guardAdvice(answer, 'ask for a new picture');
    if (advice !== null) {
      this.fail(guardWords(answer), advice);
      return;
    }
    if (answer.status !== 200) {
      this.fail('No picture could be made (HTTP ' + answer.status + '): ' +
          refusalText(answer.text).slice(0, 200), 'Ask for a new one.');
      return;
    }
    if (!/^[0-9]{1,10}$/.test(answer.text)) {
      this.fail('No picture could be made: ' + answer.text.slice(0, 200), 'Ask for a new one.');
      return;
    }
    const number = answer.text;
    const image = document.createElement('img');
    image.alt = ALT;
    image.addEventListener('load', () => {
      if (round !== this.round) return;
      this.shown = number;
      this.slot.replaceChildren(image);
      // The picture speaks for itself (its alt text); the form's voice tells of it when asked.
      this.tell('');
      if (asked) this.voice.tell('A new picture is shown.', 'done');
    });
    image.addEventListener('error', () => {
      if (round === this.round) this.fail('The picture could not be loaded.', 'Ask for a new one.');
    });
    image.src = 'captchas/' + number + '.png';
  }

  // Shows a player of the picture's words and starts it; the sound is fetched only now.
  listen() {
    const missing = this.missing();
    if (missing !== null) {
      this.voice.tell(missing.text, 'refused', missing.advice);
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
          this.voice.tell('The words could not be played.', 'refused', 'Ask for a new picture ' +
              'and try again; if that fails too, wait a few minutes.');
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

// Says a program's refusal of a form that carried this captcha's answer in the form's voice:
// the program's own words (known holds its refusal texts; failed starts the sentence for any
// other answer), and beside them what to do. Every typed text stays; a new picture comes unless
// the refusal kept the old one good.
export function tellRefusal(voice, answer, captcha, known, failed) {
  const text = refusalText(answer.text);
  // A limit, a ban or a full store refuses before the picture is looked at, so it stays good;
  // any other refusal may have used it up.
  const guard = guardAdvice(answer);
  if (guard !== null && keepsPicture(answer)) {
    voice.tell(text, 'refused', guard + ' Your text is kept.');
    return;
  }
  const again = 'Your text is kept; type the words of the new picture.';
  if (text === 'Captcha incorrect') {
    voice.tell(text, 'refused', 'The words did not match the picture. ' + again);
  } else if (PICTURE_REFUSALS[text] !== undefined) {
    voice.tell(text, 'refused', PICTURE_REFUSALS[text] + ' Your text is kept.');
  } else if (known.includes(text)) {
    voice.tell(text, 'refused', (guard === null ? '' : guard + ' ') + again);
  } else if (guard !== null) {
    voice.tell(guardWords(answer), 'refused', guard + ' ' + again);
  } else {
    voice.tell(failed + ' (HTTP ' + answer.status + '): ' + text.slice(0, 200), 'refused', again);
  }
  captcha.clear();
  captcha.renew();
}
