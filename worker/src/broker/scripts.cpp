/*
 * Holds the four Lua scripts as function-local statics, each built on its first call and then
 * returned by reference, so every caller shares one Script object per script. Each script runs
 * atomically on the server, which is what lets a check and its follow-up write, such as a pending
 * lookup before deleting a consumer, see no change in between.
 */
#include "broker/scripts.h"

namespace nesko::broker {

const redis::Script& idemp_claim_script() {
  static const redis::Script script(
      "\n"
      "local ok = redis.call('SET', KEYS[1], ARGV[1], 'NX', 'EX', ARGV[2])\n"
      "if ok then\n"
      "return {1, ''}\n"
      "end\n"
      "local cur = redis.call('GET', KEYS[1])\n"
      "if cur == ARGV[1] then\n"
      "redis.call('PEXPIRE', KEYS[1], ARGV[3])\n"
      "return {2, ''}\n"
      "end\n"
      "return {0, cur or ''}\n");
  return script;
}

const redis::Script& move_due_script() {
  static const redis::Script script(
      "\n"
      "local due = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1], 'LIMIT', 0, "
      "tonumber(ARGV[2]))\n"
      "for i, e in ipairs(due) do\n"
      "redis.call('XADD', KEYS[2], '*', 'e', e)\n"
      "redis.call('ZREM', KEYS[1], e)\n"
      "end\n"
      "return #due\n");
  return script;
}

const redis::Script& delete_idle_consumer_script() {
  static const redis::Script script(
      "\n"
      "if #redis.call('XPENDING', KEYS[1], ARGV[1], '-', '+', 1, ARGV[2]) > 0 then\n"
      "  return -1\n"
      "end\n"
      "return redis.call('XGROUP', 'DELCONSUMER', KEYS[1], ARGV[1], ARGV[2])\n");
  return script;
}

const redis::Script& renew_owned_script() {
  static const redis::Script script(
      "\n"
      "local renewed = 0\n"
      "for i = 4, #ARGV do\n"
      "  local mine = redis.call('XPENDING', KEYS[1], ARGV[1], 'IDLE', ARGV[3], ARGV[i], ARGV[i], 1, "
      "ARGV[2])\n"
      "  if #mine > 0 then\n"
      "    redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[2], 0, ARGV[i], 'JUSTID')\n"
      "    renewed = renewed + 1\n"
      "  end\n"
      "end\n"
      "return renewed\n");
  return script;
}

}  // namespace nesko::broker
