// Writes url_cases.json: inputs and what node's URL makes of them (the href,
// or null when node refuses the input or reads another scheme). The URL
// reader's test runs the same inputs and must agree on every one.
//
//   node desktop/url/make_url_cases.mjs > desktop/url/url_cases.json
const hosts = [
  'localhost', 'LOCALHOST', 'LocalHost', 'localhost.', 'a.localhost', 'localhost.a', 'localhostx',
  '127.0.0.1', '127.1', '127.0.1', '0x7f.1', '0x7F.0.0.1', '0x7F000001', '2130706433', '017700000001',
  '0177.0.0.1', '0177.1', '127.0.0.256', '127.255.255.255', '1.2.3.4.5', '256.0.0.0', '0x100000000',
  '4294967295', '4294967296', '1.2.3.09', '1.2.3.08a', '1.2.3.0x', '0x', '0', '00', '09', '1.2.3.', '1.2.3..',
  '192.168.1.1', '10.0.0.1', '0.0.0.0', '127.0.0.1.', '1.2.3.4z', 'a.1', '1.a', '1.0x1g',
  '[::1]', '[::]', '[0:0:0:0:0:0:0:1]', '[::ffff:127.0.0.1]', '[::127.0.0.1]', '[1:2:3:4:5:6:7:8]',
  '[1::]', '[1:2::3:4]', '[::1:2:3:4:5:6:7]', '[1:0:0:2:0:0:0:3]', '[1:0:0:0:2:0:0:3]', '[FFFF::]',
  '[0000:0000:0000:0000:0000:0000:0000:0001]', '[::1]x', '[::1', '::1', '[::1%25eth0]', '[1:2:3:4:5:6:7:8:9]',
  '[1::2::3]', '[::ffff:1.2.3]', '[::ffff:1.2.3.4.5]', '[::1.2.3.04]', '[12345::]', '[1:2:3:4:5:6:1.2.3.4]',
  '[1:2:3:4:5:6:7:1.2.3.4]', '[:1]', '[1:]', '[::ffff:7f00:1]', '[a:b:c:d:e:f:0:0]', '[0:0:1:0:0:1:0:0]',
  '[]', '[ ::1]', '[::1.2.3.256]', '[::0x7f.1]',
  'example.com', 'EXAMPLE.COM', 'exa mple.com', 'ex%41mple.com', '%6c%6f%63%61%6c%68%6f%73%74', 'xn--nxasmq6b.com',
  'b\u00fccher.de', 'B\u00dcCHER.de', '\u65e5\u672c.jp', '\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25.com',
  '127\u30020\u30020\u30021', 'example.com.', 'a..b', '.a', 'a_b.com', 'a*b', 'a%b', 'a%2', 'a%zz', '%80',
  '%e2%82', 'xn--', 'xn--a', 'a\u200db', '\u00df.de', '\ufb00.com', 'a\u00adb', '-a-.com', 'a--b', 'xn--ls8h',
  'XN--LS8H', '\u05e9\u05dc\u05d5\u05dd.com', 'a.\u05e9\u05dc\u05d5\u05dd1', '%41.com', '%2e', '%2e%2e', 'a%2eb',
  '%7f', 'a<b', 'a>b', 'a^b', 'a|b', 'a"b', 'a{b', 'a`b', "a'b", 'a!b', 'a$b', 'a;b', 'a=b', 'a+b', 'a,b',
  'a~b', '\u2603', 'xn--n3h', 'r\u00e9lay.example', 'R\u00c9LAY.example', '%c3%a9', '%C3%A9.com',
  'xn--9ca.com', 'xn--ZCA.de', 'a\u3002b', 'a\uff0eb', 'a\uff61b', '\u0130.com', 'K\u212a.com',
  'relay.example.com', 'sub.relay.example.com', 'a-b.c-d', '123.example', 'example.123', 'x.0x1',
  'x.09', 'x.0xg', '0x7f.0x0.0x0.0x1', '0x7f.00.000.01', '1e2', 'a\u0000b', 'a\u0001b',
];

const inputs = [];
for (const h of hosts) {
  inputs.push('http://' + h + '/');
  inputs.push('https://' + h);
}
for (const h of ['localhost', '127.0.0.1', '[::1]', 'example.com']) {
  for (const port of ['80', '443', '8080', '0', '65535', '65536', '', '08080', '-1', '+1', '1a', '00000000000080',
                      '99999999999']) {
    inputs.push('http://' + h + ':' + port + '/');
    inputs.push('https://' + h + ':' + port);
  }
}
const more = [
  // Schemes.
  'HTTP://example.com/', 'HtTpS://example.com', 'ftp://example.com/', 'ws://example.com/', 'file:///etc/passwd',
  'javascript:alert(1)', 'http+x://example.com/', 'example.com', '//example.com/', '1http://example.com/',
  'ht tp://example.com/', 'h\ttp://example.com/', 'http//example.com', 'data:text/plain,x', 'about:blank',
  // Slashes.
  'http:example.com', 'http:/example.com', 'http:///example.com', 'http:\\\\example.com', 'http:/\\/\\example.com',
  'https:example.com', 'http://example.com\\a\\b', 'http://', 'https://', 'http:', 'http:/', 'http:?', 'http:#',
  'http://?x', 'http://#x', 'http:///',
  // User info.
  'http://user@example.com/', 'http://user:pass@example.com/', 'http://:pass@example.com/',
  'http://user:@example.com/', 'http://@example.com/', 'http://:@example.com/', 'http://a@b@example.com/',
  'http://us er@example.com/', 'http://u%40@example.com/', 'http://user@/', 'http://user:pass@:80/',
  'http://a:b:c@example.com/', 'http://\u00e4@example.com/', 'http://a\\b@example.com/', 'http://a/b@example.com/',
  'http://a?b@example.com/', 'http://a#b@example.com/', 'http://a[b]@example.com/', 'http://a|b^c@example.com/',
  'http://user@127.0.0.1/', 'http://evil.com@127.0.0.1/', 'http://127.0.0.1@evil.com/',
  'http://127.0.0.1:80@evil.com/', 'http://localhost\\@evil.com/', 'https://relay.example\\@evil.com/',
  'http://a;=@example.com/', 'http://a%zz@example.com/',
  // Paths, queries, fragments.
  'http://example.com/a', 'http://example.com/a/../b', 'http://example.com/./a', 'http://example.com/%2e/a',
  'http://example.com/%2E%2e/', 'http://example.com/a/./', 'http://example.com/a/..', 'http://example.com/..',
  'http://example.com/a/%2e%2E', 'http://example.com/a/.%2e/b', 'http://example.com/a b',
  'http://example.com/\u00e4', 'http://example.com/a?b', 'http://example.com/a#b', 'http://example.com/?',
  'http://example.com/#', 'http://example.com?', 'http://example.com#', 'http://example.com/a?b#c',
  'http://example.com/{}', 'http://example.com/^', 'http://example.com/`', 'http://example.com/\'"<>',
  'http://example.com/?\'"<>`{}', 'http://example.com/#\'"<>`{} ', 'http://example.com/?a b#c d',
  'http://example.com/%', 'http://example.com/%zz', 'http://example.com/%41', 'http://example.com/a//b',
  'http://example.com//', 'http://example.com/a/b/../../..', 'http://example.com/\u2028',
  'http://example.com/?\u00e4', 'http://example.com/#\u00e4', 'http://example.com/a?b?c', 'http://example.com/a#b#c',
  'http://example.com/a#b?c', 'http://example.com/|', 'http://example.com/;a=b', 'http://example.com/@',
  'http://example.com/:', 'http://example.com/[]', 'http://example.com/\\..\\a', 'http://example.com/a\\..\\..\\b',
  'http://example.com/..a', 'http://example.com/a..', 'http://example.com/.../', 'http://example.com/%2e%2e%2f',
  'http://example.com/\ud83d\ude00', 'http://example.com/?\ud83d\ude00#\ud83d\ude00', 'http://example.com:/',
  // White space and controls.
  ' http://example.com/ ', '\thttp://example.com/', 'http://exa\nmple.com/', 'http://exa\rmple.com/',
  'http://exa\tmple.com/', '\u0000http://example.com/', 'http://example.com/\u0001', 'http://example.com/ x',
  'http://example.com/\u0000', '\u001fhttp://example.com/\u001f', '\u00a0http://example.com/',
  'http://example.com/\u00a0', 'http://example .com/', 'http://example.com /', 'http://\u00a0example.com/',
  'http://example.com\u00a0/', ' \t\n http://localhost:8080 \r\n',
  // Relay-shaped addresses.
  'https://relay.example.com', 'https://relay.example.com/', 'https://RELAY.example.com:443/',
  'https://relay.example.com:443', 'https://relay.example.com/v1', 'https://relay.example.com:8443',
  'http://relay.example.com', 'http://localhost:8443', 'http://127.0.0.1:8443', 'http://[::1]:8443',
  'http://0x7f.1:8443', 'http://LOCALHOST:8443/', 'http://localhost.:8443', 'http://a.localhost:8443',
  'http://[::ffff:127.0.0.1]:8443', 'http://192.168.0.10:8443', 'http://%31%32%37.0.0.1/', 'http://127.0.0.1%2f/',
  'http://127.0.0.1%00/', 'http://loc%61lhost/', 'http://localhost%2e/', 'http://[::1]%3a80/',
  'http://127.0.0.1\\@evil.com/', 'http://127.0.0.1#@evil.com/', 'http://127.0.0.1?@evil.com/',
  'http://127.0.0.1:8443\\x', 'https://relay.example.com?x', 'https://relay.example.com#x',
];
inputs.push(...more);

const seen = new Set();
const cases = [];
for (const input of inputs) {
  if (seen.has(input)) continue;
  seen.add(input);
  let href = null;
  try {
    const u = new URL(input);
    if (u.protocol === 'http:' || u.protocol === 'https:') href = u.href;
  } catch {
    href = null;
  }
  cases.push({ input, href });
}
process.stdout.write(JSON.stringify(cases, null, 1) + '\n');
