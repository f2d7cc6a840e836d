// The standard proxy-script helper functions, written for this helper in the
// scripts' own language. dnsResolve, myIpAddress and alert are native (they
// ask the worker); everything else is defined here on top of them.
#pragma once

namespace quenta::pac_helper {

// Times and dates use the local time zone, or UTC with a trailing "GMT".
// Ranges are inclusive at both ends and wrap around where the unit does
// (weekdayRange("FRI", "MON"), timeRange(22, 2)); timeRange(9, 17) holds from
// 9:00:00 to 17:59:59.
inline constexpr char kLibrary[] = R"JS(
(function (global) {
  'use strict';
  var DAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
  var MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
  var DOTTED = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

  function isDotted(text) {
    var m = DOTTED.exec(String(text));
    if (m === null) return false;
    for (var i = 1; i <= 4; i++) {
      if (Number(m[i]) > 255) return false;
    }
    return true;
  }

  function isPlainHostName(host) {
    return String(host).indexOf('.') === -1;
  }

  function dnsDomainIs(host, domain) {
    host = String(host).toLowerCase();
    domain = String(domain).toLowerCase();
    return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
  }

  function localHostOrDomainIs(host, hostdom) {
    host = String(host).toLowerCase();
    hostdom = String(hostdom).toLowerCase();
    if (host === hostdom) return true;
    return host.indexOf('.') === -1 && hostdom.indexOf(host + '.') === 0;
  }

  function convert_addr(ipchars) {
    var b = String(ipchars).split('.');
    return (((b[0] & 0xff) << 24) | ((b[1] & 0xff) << 16) | ((b[2] & 0xff) << 8) | (b[3] & 0xff)) >>> 0;
  }

  function isResolvable(host) {
    return global.dnsResolve(host) !== null;
  }

  function isInNet(host, pattern, mask) {
    var addr = isDotted(host) ? String(host) : global.dnsResolve(host);
    if (addr === null || !isDotted(addr) || !isDotted(pattern) || !isDotted(mask)) return false;
    var m = convert_addr(mask);
    return ((convert_addr(addr) & m) >>> 0) === ((convert_addr(pattern) & m) >>> 0);
  }

  function dnsDomainLevels(host) {
    return String(host).split('.').length - 1;
  }

  function shExpMatch(str, shexp) {
    var source = String(shexp)
        .replace(/[.+^${}()|[\]\\\/]/g, '\\$&')
        .replace(/\*/g, '.*')
        .replace(/\?/g, '.');
    return new RegExp('^' + source + '$').test(String(str));
  }

  // The arguments without a trailing "GMT", and whether there was one.
  function splitGMT(args) {
    var list = Array.prototype.slice.call(args);
    var gmt = list.length > 0 && String(list[list.length - 1]).toUpperCase() === 'GMT';
    if (gmt) list.pop();
    return {list: list, gmt: gmt};
  }

  function within(value, from, to) {
    return from <= to ? value >= from && value <= to : value >= from || value <= to;
  }

  function weekdayRange() {
    var a = splitGMT(arguments);
    if (a.list.length < 1 || a.list.length > 2) return false;
    var from = DAYS.indexOf(String(a.list[0]).toUpperCase());
    var to = a.list.length === 2 ? DAYS.indexOf(String(a.list[1]).toUpperCase()) : from;
    if (from < 0 || to < 0) return false;
    var now = new Date();
    return within(a.gmt ? now.getUTCDay() : now.getDay(), from, to);
  }

  function dateRange() {
    var a = splitGMT(arguments);
    var kinds = '';
    var v = [];
    for (var i = 0; i < a.list.length; i++) {
      var month = MONTHS.indexOf(String(a.list[i]).toUpperCase());
      if (month >= 0) {
        kinds += 'm';
        v.push(month);
        continue;
      }
      var text = String(a.list[i]);
      if (!/^\d{1,4}$/.test(text)) return false;
      var num = Number(text);
      if (num >= 1 && num <= 31) {
        kinds += 'd';
      } else if (num > 31) {
        kinds += 'y';
      } else {
        return false;
      }
      v.push(num);
    }
    var now = new Date();
    var d = a.gmt ? now.getUTCDate() : now.getDate();
    var m = a.gmt ? now.getUTCMonth() : now.getMonth();
    var y = a.gmt ? now.getUTCFullYear() : now.getFullYear();
    switch (kinds) {
      case 'd': return d === v[0];
      case 'm': return m === v[0];
      case 'y': return y === v[0];
      case 'dd': return within(d, v[0], v[1]);
      case 'mm': return within(m, v[0], v[1]);
      case 'yy': return y >= v[0] && y <= v[1];
      case 'dmdm': return within(m * 100 + d, v[1] * 100 + v[0], v[3] * 100 + v[2]);
      case 'mymy': {
        var nowMonths = y * 12 + m;
        return nowMonths >= v[1] * 12 + v[0] && nowMonths <= v[3] * 12 + v[2];
      }
      case 'dmydmy': {
        var today = y * 10000 + m * 100 + d;
        return today >= v[2] * 10000 + v[1] * 100 + v[0] && today <= v[5] * 10000 + v[4] * 100 + v[3];
      }
      default: return false;
    }
  }

  function timeRange() {
    var a = splitGMT(arguments);
    var v = [];
    for (var i = 0; i < a.list.length; i++) {
      var text = String(a.list[i]);
      if (!/^\d{1,2}$/.test(text)) return false;
      v.push(Number(text));
    }
    var now = new Date();
    var h = a.gmt ? now.getUTCHours() : now.getHours();
    var mi = a.gmt ? now.getUTCMinutes() : now.getMinutes();
    var s = a.gmt ? now.getUTCSeconds() : now.getSeconds();
    switch (v.length) {
      case 1: return h === v[0];
      case 2: return within(h, v[0], v[1]);
      case 4: return within(h * 60 + mi, v[0] * 60 + v[1], v[2] * 60 + v[3]);
      case 6: return within(h * 3600 + mi * 60 + s, v[0] * 3600 + v[1] * 60 + v[2], v[3] * 3600 + v[4] * 60 + v[5]);
      default: return false;
    }
  }

  global.isPlainHostName = isPlainHostName;
  global.dnsDomainIs = dnsDomainIs;
  global.localHostOrDomainIs = localHostOrDomainIs;
  global.isResolvable = isResolvable;
  global.isInNet = isInNet;
  global.convert_addr = convert_addr;
  global.dnsDomainLevels = dnsDomainLevels;
  global.shExpMatch = shExpMatch;
  global.weekdayRange = weekdayRange;
  global.dateRange = dateRange;
  global.timeRange = timeRange;
})(this);
)JS";

}  // namespace quenta::pac_helper
