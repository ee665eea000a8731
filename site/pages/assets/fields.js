// SPDX-License-Identifier: MIT
// The fields of a form that posts to one of the programs: each one's counter of characters as
// sent, the check before sending, and the body in ISO-8859-1 percent-encoding.
import { formEncode, unsendable, valueProblem } from './common.js';

export class Fields {
  // list: the fields in the order they are sent, each { key, input, label, limit } and
  // optionally value (a function returning the value to send, else the input's value). Each
  // input's counter is the element whose id is the input's id and "-count".
  constructor(list) {
    this.list = list;
    for (const field of list) {
      field.counter = document.getElementById(field.input.id + '-count');
      field.input.addEventListener('input', () => this.count(field));
      this.count(field);
    }
  }

  valueOf(field) {
    return field.value ? field.value() : field.input.value;
  }

  count(field) {
    const value = this.valueOf(field);
    const sent = formEncode(value).length;
    field.counter.textContent = sent + ' of ' + field.limit;
    field.counter.classList.toggle('over', sent > field.limit || unsendable(value) !== null);
  }

  countAll() {
    for (const field of this.list) this.count(field);
  }

  // Returns the first problem that keeps the form from being sent, with the focus on its field,
  // or null.
  problem() {
    for (const field of this.list) {
      const problem = valueProblem(field.label, this.valueOf(field), field.limit);
      if (problem !== null) {
        field.input.focus();
        return problem;
      }
    }
    return null;
  }

  // Returns the url-encoded body: the fields in their order, then the extra name=value pairs.
  body(extra = []) {
    return this.list.map((field) => field.key + '=' + formEncode(this.valueOf(field)))
        .concat(extra.map(([key, value]) => key + '=' + formEncode(value))).join('&');
  }
}

// The one voice of a form: its message, a live region, says each refusal, lock-out and notice
// once, in the programs' own words where a program answered; what to do next goes in the advice
// beside it, which is not live but describes the message, so it is read out with it when the
// focus moves there after a send. A notice (kind "done") goes when the next action in the form
// starts, and so do the page's other notices given to dropNotices.
export class Voice {
  constructor(message, advice) {
    this.message = message;
    this.advice = advice;
    this.kind = '';
  }

  // Shows text as a refusal ("refused") or a notice ("done"), with advice beside it.
  tell(text, kind, advice = '') {
    this.message.textContent = text;
    this.message.className = 'form-message ' + kind;
    this.advice.textContent = advice;
    this.kind = kind;
  }

  // Empties the message; the region stays in place, so that its next text is announced.
  hush() {
    this.message.textContent = '';
    this.message.className = 'form-message';
    this.advice.textContent = '';
    this.kind = '';
  }

  // Moves the focus to the message, where a screen reader reads it out and a key pressed again
  // sends nothing; the button that sent the form may be disabled and would drop it to the body.
  focus() {
    this.message.focus();
  }

  // Hides a notice, and the others given, once the visitor types in form or presses one of its
  // buttons (the page's own changes to the fields, such as emptying one, do not count).
  dropNotices(form, others = []) {
    const drop = (event) => {
      if (!event.isTrusted) return;
      for (const other of others) other.hidden = true;
      if (this.kind === 'done') this.hush();
    };
    form.addEventListener('input', drop);
    form.addEventListener('click', (event) => {
      if (event.target.closest('button') !== null) drop(event);
    });
  }
}
