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

// Shows text in a form's message (a live region), as a refusal or as done.
export function tell(message, text, kind) {
  message.textContent = text;
  message.className = 'form-message ' + kind;
}

// Empties a form's message; the region stays in place, so the next text is announced.
export function hush(message) {
  message.textContent = '';
  message.className = 'form-message';
}
